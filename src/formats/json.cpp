// Placeholder translation unit; replaced by the JSON and MessagePack formats.
