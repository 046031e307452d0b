"""Every default of the package. The library's functions, the ``skarvel`` command and the
Ray jobs read them from here, so that each is written once.
"""

from __future__ import annotations

# The checkpoint format version this package writes.
FORMAT_VERSION = "2.0"

# The cost bias a router and a routing job use when neither it nor the call names one
# (the engine's own).
DEFAULT_COST_BIAS = 0.5
# How embeddings are prepared, and the precision of the engine, when nothing says otherwise.
NORMALIZATIONS = ("l2", "none")
DTYPES = ("float32", "float64")
DEFAULT_NORMALIZATION = NORMALIZATIONS[0]
DEFAULT_DTYPE = DTYPES[0]

# Error rates: shrinkage strength in pseudo-prompts (``skarvel.stats``).
DEFAULT_PRIOR_STRENGTH = 10.0

# Training.
DEFAULT_SWEEP = (8, 16, 32, 64, 128, 256)
# Folds of the cross-validation that chooses k and the smoothing, over the training split.
DEFAULT_CV_FOLDS = 3
# Smoothing bandwidths tried, as shares of the data's spread (0: each cluster's own
# outcomes only).
DEFAULT_BANDWIDTHS = (0.0, 0.15, 0.25, 0.35)
# Slabs along the models' gain direction crossed with the clusters (skarvel.slabs): 1 is
# the clusters alone. Chosen from DEFAULT_SLAB_COUNTS with slabs "auto". Not on by
# default: on the data we measured, choosing among more candidates by cross-validation
# costs about what slabs gain, and routing time grows with the centres (at most MAX_CELLS).
DEFAULT_SLABS = 1
DEFAULT_SLAB_COUNTS = (1, 16)
MAX_CELLS = 4096
# Remembered prompts (skarvel.remember): "auto" remembers as many as fit beside the cells
# under MAX_CELLS when cross-validation over the training split says it helps; a number
# is a fixed budget (0: none).
DEFAULT_REMEMBER = "auto"
# The cosine similarity from which a query counts as a near-duplicate of a remembered
# prompt (0.9, 0.95 and 0.98 measured alike), and what the cell's own rates are worth
# beside the prompt's outcomes, in prompts.
REMEMBER_SIMILARITY = 0.95
REMEMBER_STRENGTH = 1.0
DEFAULT_TEST_FRACTION = 0.2
DEFAULT_SEED = 42
# scikit-learn's OpenMP and BLAS threads busy-wait; on a small machine shared with other
# work that made k-means up to ten times slower than one thread, so one is the default.
DEFAULT_THREADS = 1
# What the written checkpoint is fitted on: all rows (after judging on the held-out split)
# or the training split that was judged.
FIT_ON = ("all", "train-split")
DEFAULT_FIT_ON = FIT_ON[0]

# Evaluation: the oracle's outcome threshold and the cost-bias grid of the report.
DEFAULT_THRESHOLD = 1.0
COST_BIAS_GRID: tuple[float, ...] = tuple(i / 20 for i in range(21))
# The exact curve's bootstrap: resamples, interval coverage and seed.
DEFAULT_BOOTSTRAP = 200
DEFAULT_CONFIDENCE = 0.95
DEFAULT_BOOTSTRAP_SEED = 0
# The cost-quality plot, in pixels.
DEFAULT_PLOT_SIZE = (1200, 800)

# Ray jobs. Rows per batch handed to a worker: large enough that Ray's fixed cost per
# batch (30 to 50 ms here) is small next to routing it (see bench/bench_ray.py: two
# workers route 1.2x the rate of one process at 4096 rows, 1.4x at 16384), small enough to
# keep a 1024-wide float32 batch at 64 MiB.
DEFAULT_BATCH_SIZE = 16384
# Workers (actors) per job, each holding one engine: by default a pool that Ray grows from
# one worker as CPUs are free. A fixed pool that takes every CPU would leave none for the
# stages before it (reading files, say) and the job would wait forever.
DEFAULT_CONCURRENCY: int | tuple[int, int] | None = None
# CPUs that Ray reserves for each worker: routing a batch is single-threaded.
DEFAULT_NUM_CPUS = 1.0
