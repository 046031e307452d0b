// Placeholder translation unit; replaced by the distance kernels.
