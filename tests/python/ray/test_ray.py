"""Routing and evaluation on Ray Data give the single-machine results.

One local Ray instance for the session: two CPUs, no dashboard, every address on the
loopback interface and usage statistics off, so nothing leaves the machine.
"""

from __future__ import annotations

import json
import math
import os
import re
import subprocess
import sys
from typing import Any

# Read by Ray when it is imported: no usage report, and the node binds to 127.0.0.1
# (with cluster mode off Ray takes the loopback address as the node's own).
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import ray

import skarvel
import skarvel.ray as skray
import skarvel_core_ext as sk
from skarvel import add_model
from skarvel.ray._workers import RouteWorker

N_ROWS = 3000
DIM = 16
MODELS = {"acme/large": (10.0, 30.0), "acme/small": (0.5, 0.5), "other/mid": (1.0, 3.0)}
IDS = list(MODELS)
# Ray's own modules warn about their deprecated settings and about pool sizes; those are
# Ray's matters, not failures of ours.
pytestmark = [
    pytest.mark.filterwarnings("ignore::DeprecationWarning:ray"),
    pytest.mark.filterwarnings("ignore::UserWarning:ray"),
]

# Small batches over several blocks, so that every job sees many batches and workers.
OPTIONS: dict[str, Any] = {"batch_size": 256, "concurrency": 2}


@pytest.fixture(scope="session")
def ray_local() -> Any:
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        _node_ip_address="127.0.0.1",
        log_to_driver=False,
        configure_logging=False,
    )
    ctx = ray.data.DataContext.get_current()
    ctx.enable_progress_bars = False
    ctx.print_on_execution_start = False
    yield ray
    ray.shutdown()


def make_data(dtype: str, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """Embeddings around 8 topics, and 0/1 outcomes with some not evaluated (NaN)."""
    rng = np.random.default_rng(seed)
    topics = rng.normal(size=(8, DIM))
    which = rng.integers(0, 8, N_ROWS)
    x = (topics[which] + 0.3 * rng.normal(size=(N_ROWS, DIM))).astype(dtype)
    skill = rng.uniform(0.2, 0.95, size=(8, len(IDS)))
    y = (rng.uniform(size=(N_ROWS, len(IDS))) < skill[which]).astype(np.float64)
    y[rng.uniform(size=y.shape) < 0.1] = np.nan
    return x, y


def make_checkpoint(x: np.ndarray, dtype: str) -> sk.SkarvelCheckpoint:
    rng = np.random.default_rng(3)
    centers = skarvel.normalize_rows(x[rng.choice(len(x), 12, replace=False)], "l2", dtype)
    rates = rng.uniform(0.05, 0.6, size=(12, len(IDS)))
    models = [skarvel.model_entry(m, *MODELS[m], rates[:, j]) for j, m in enumerate(IDS)]
    return skarvel.build_checkpoint(centers, models, embedding_model="test/embedder", dtype=dtype)


def make_dataset(
    x: np.ndarray,
    y: np.ndarray | None,
    tensor: bool,
    blocks: int = 4,
    parquet_dir: Any = None,
) -> Any:
    """Rows with an ``id``, the embedding column and one outcome column per model (null
    where not evaluated), spread over several blocks (or Parquet files, read by Ray)."""
    if tensor:
        emb = ray.data.from_numpy(x).to_arrow_refs()
        emb_col = ray.get(emb[0]).column("data")
    else:
        emb_col = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), x.shape[1])
    cols: dict[str, Any] = {"id": pa.array(np.arange(len(x))), "embedding": emb_col}
    for j, m in enumerate(IDS if y is not None else []):
        cols[m] = pa.array(y[:, j], mask=np.isnan(y[:, j]))
    table = pa.table(cols)
    step = math.ceil(len(x) / blocks)
    parts = [table.slice(i, step) for i in range(0, len(x), step)]
    if parquet_dir is None:
        return ray.data.from_arrow(parts)
    for i, part in enumerate(parts):
        pq.write_table(part, parquet_dir / f"part-{i}.parquet")
    return ray.data.read_parquet(str(parquet_dir))


@pytest.mark.parametrize(
    ("dtype", "tensor", "models", "alternatives"),
    [("float32", False, [], True), ("float64", True, ["acme/small", "other/mid"], False)],
    ids=["float32-parquet-fixed-size-list", "float64-tensor-filtered"],
)
def test_routing_equals_local_bit_for_bit(
    ray_local: Any, tmp_path: Any, dtype: str, tensor: bool, models: list[str], alternatives: bool
) -> None:
    x, _ = make_data(dtype)
    cp = make_checkpoint(x, dtype)
    # The Parquet case reads files in a stage of its own and keeps the default pool, which
    # must leave that stage a CPU.
    parquet = tmp_path if not tensor else None
    ds = make_dataset(x, None, tensor, parquet_dir=parquet)
    options = {"batch_size": 256} if parquet else OPTIONS
    routed = skray.route_dataset(
        ds, cp, cost_bias=0.3, models=models, alternatives=alternatives, **options
    )
    got = routed.to_arrow_refs()
    table = pa.concat_tables(ray.get(got)).sort_by("id")
    assert table.column_names == ["id", "selected_model", "cluster_id", "cluster_distance"] + (
        ["alternatives"] if alternatives else []
    )
    assert table.column("cluster_id").type == pa.int32()
    assert table.column("cluster_distance").type == pa.from_numpy_dtype(np.dtype(dtype))

    local = skarvel.engine_for(cp).route_batch(skarvel.normalize(x, cp), 0.3, models)
    assert table.column("id").to_pylist() == list(range(N_ROWS))
    assert table.column("selected_model").to_pylist() == [r.selected_model for r in local]
    assert table.column("cluster_id").to_pylist() == [r.cluster_id for r in local]
    bits = np.uint64 if dtype == "float64" else np.uint32
    want = np.array([r.cluster_distance for r in local], dtype=dtype).view(bits)
    assert np.array_equal(table.column("cluster_distance").to_numpy().view(bits), want)
    if alternatives:
        assert table.column("alternatives").to_pylist() == [r.alternatives for r in local]


@pytest.mark.parametrize(
    "models",
    [[], ["other/mid", "nobody/else"], ["nobody/else"], ["acme/small"]],
    ids=["all", "unknown-id-ignored", "no-candidate", "one-candidate"],
)
def test_worker_batch_selects_route_batchs_models(models: list[str]) -> None:
    # One batch through the routing worker, in this process: the ids it rebuilds from the
    # engine's model indices are route_batch's ("" where the filter leaves no candidate).
    x, _ = make_data("float32")
    x = x[:500]
    cp = make_checkpoint(x, "float32")
    emb = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), DIM)
    batch = pa.table({"id": pa.array(np.arange(len(x))), "embedding": emb})
    out = RouteWorker(cp.to_msgpack_bytes(), "embedding", 0.3, models, False)(batch)
    local = skarvel.engine_for(cp).route_batch(skarvel.normalize(x, cp), 0.3, models)
    assert out.column("selected_model").to_pylist() == [r.selected_model for r in local]
    assert out.column("cluster_id").to_pylist() == [r.cluster_id for r in local]


def assert_same_report(got: Any, want: Any, path: str = "") -> None:
    """Integers, texts and None equal; floats within 1e-9 relative."""
    assert type(got) is type(want), path
    if isinstance(want, dict):
        assert got.keys() == want.keys(), path
        for k in want:
            assert_same_report(got[k], want[k], f"{path}.{k}")
    elif isinstance(want, list):
        assert len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want, strict=True)):
            assert_same_report(g, w, f"{path}[{i}]")
    elif isinstance(want, float):
        assert got == pytest.approx(want, rel=1e-9, abs=0.0), path
    else:
        assert got == want, path


def test_evaluation_equals_local(ray_local: Any) -> None:
    x, y = make_data("float32")
    cp = make_checkpoint(x, "float32")
    want = skarvel.evaluate(cp, x, y, threshold=0.5, n_bootstrap=0)  # Ray draws no intervals
    got = skray.evaluate_dataset(make_dataset(x, y, False), cp, threshold=0.5, **OPTIONS)
    assert got["n_prompts"] == N_ROWS
    assert sum(row["left_out"] for row in got["grid"]) > 0  # the NaN outcomes are counted
    assert_same_report(got, want)


def test_cluster_sums_and_checkpoint_equal_local(ray_local: Any) -> None:
    from sklearn.cluster import KMeans

    x, y = make_data("float32")
    xn = skarvel.normalize_rows(x, "l2")
    sample = xn[np.random.default_rng(1).choice(N_ROWS, 600, replace=False)]
    centers = KMeans(n_clusters=6, n_init=1, random_state=0).fit(sample).cluster_centers_
    ids, _ = skarvel.assign_clusters(centers, xn)
    want_sums, want_counts = skarvel.cluster_outcome_sums(ids, y, 6)

    ds = make_dataset(x, y, False)
    sums, counts = skray.cluster_outcome_sums_dataset(ds, centers, IDS, **OPTIONS)
    assert np.array_equal(counts, want_counts)
    np.testing.assert_allclose(sums, want_sums, rtol=1e-9, atol=0)

    cp = skray.checkpoint_from_dataset(
        ds, centers, IDS, MODELS, embedding_model="test/embedder", **OPTIONS
    )
    want = skarvel.checkpoint_from_sums(
        centers,
        want_sums,
        want_counts,
        IDS,
        MODELS,
        embedding_model="test/embedder",
        prior_strength=10.0,
    )
    assert cp.metrics.cluster_sizes == np.bincount(ids, minlength=6).tolist()
    assert cp.metrics.n_samples == N_ROWS
    assert np.array_equal(cp.cluster_centers, want.cluster_centers)
    for a, b in zip(cp.models, want.models, strict=True):
        assert a.model_id == b.model_id
        np.testing.assert_allclose(a.error_rates, b.error_rates, rtol=1e-6)

    # A model added to that checkpoint from the dataset: its outcomes are in "other/mid".
    added = skray.add_model_from_dataset(
        ds, want, "new/model", (2.0, 4.0), outcome_column="other/mid", **OPTIONS
    )
    local = add_model(want, x, y[:, IDS.index("other/mid")], "new/model", (2.0, 4.0))
    got_doc, want_doc = json.loads(added.to_json_string()), json.loads(local.to_json_string())
    got_rates = got_doc["models"][-1].pop("error_rates")
    np.testing.assert_allclose(got_rates, want_doc["models"][-1].pop("error_rates"), rtol=1e-6)
    assert got_doc == want_doc


def arrow_batch(column: Any) -> pa.Table:
    return pa.table({"embedding": column})


def finite_but_for(row: int, value: float, rows: int = 4) -> np.ndarray:
    x = np.ones((rows, DIM), np.float32)
    x[row, 3] = value
    return x


@pytest.mark.parametrize(
    ("column", "message"),
    [
        (
            pa.FixedSizeListArray.from_arrays(pa.array(np.zeros(34, np.float32)), 17),
            ": width 17, but the checkpoint expects 16 values per embedding",
        ),
        (
            pa.FixedSizeListArray.from_arrays(pa.array(finite_but_for(2, np.nan).ravel()), DIM),
            ": NaN or infinite values in row 2 (rows counted within this 4-row batch)",
        ),
        (
            pa.FixedSizeListArray.from_arrays(pa.array(finite_but_for(0, -np.inf).ravel()), DIM),
            ": NaN or infinite values in row 0 (rows counted within this 4-row batch)",
        ),
        (
            pa.FixedSizeListArray.from_arrays(pa.array(np.zeros(32, np.float64)), DIM),
            " holds float64 values, but the checkpoint routes float32",
        ),
        (pa.array([[1.0, 2.0]], pa.list_(pa.float32())), " must be a fixed-size list or"),
        (pa.array([1.0, 2.0], pa.float32()), " must be a fixed-size list or"),
        (
            pa.FixedSizeListArray.from_arrays(
                pa.array(np.zeros(32, np.float32)), DIM, mask=pa.array([False, True])
            ),
            " has 1 missing rows",
        ),
    ],
    ids=["width", "nan-row", "inf-row", "dtype", "variable-list", "scalar", "null"],
)
def test_embedding_column_checks_name_the_column(column: Any, message: str) -> None:
    with pytest.raises(ValueError, match=f"^embedding column 'embedding'{re.escape(message)}"):
        skray.embedding_matrix(arrow_batch(column), "embedding", "float32", DIM)
    with pytest.raises(ValueError, match=r"^embedding column 'vec' not found"):
        skray.embedding_matrix(arrow_batch(column), "vec", "float32", DIM)


def test_embedding_matrix_takes_large_finite_values() -> None:
    # Row sums overflow to infinity here, yet every value is finite.
    x = np.full((3, DIM), np.finfo(np.float32).max, np.float32)
    col = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), DIM)
    assert np.array_equal(skray.embedding_matrix(arrow_batch(col), "embedding", "float32", DIM), x)


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ([0.0, 3.0], "outcome column 'm' holds 3.0 in row 1 of this 2-row batch"),
        ([-1.0, 1.0], "outcome column 'm' holds -1.0 in row 0 of this 2-row batch"),
        ([np.inf, 0.5], "outcome column 'm' holds inf in row 0 of this 2-row batch"),
        ([None, 2], "outcome column 'm' holds 2.0 in row 1 of this 2-row batch"),
    ],
    ids=["above-one", "negative", "infinite", "integer"],
)
def test_outcomes_outside_unit_interval_are_refused(values: list[Any], message: str) -> None:
    full = f"{message} (rows counted within the batch), outside [0, 1] (use null or NaN for"
    with pytest.raises(ValueError, match=f"^{re.escape(full)} not evaluated\\)$"):
        skray.outcome_matrix(pa.table({"m": values}), ["m"])


def test_outcome_matrix_keeps_missing_and_unit_values() -> None:
    y = skray.outcome_matrix(pa.table({"m": pa.array([0.0, None, 1.0, np.nan])}), ["m"])
    np.testing.assert_array_equal(y[:, 0], [0.0, np.nan, 1.0, np.nan])


def test_embedding_matrix_reads_slices_and_chunks() -> None:
    x = np.arange(6 * DIM, dtype=np.float32).reshape(6, DIM)
    flat = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), DIM)
    chunked = pa.chunked_array([flat.slice(1, 2), flat.slice(4, 2)])
    got = skray.embedding_matrix(pa.table({"e": chunked}), "e", "float32", DIM)
    assert got.flags.c_contiguous and np.array_equal(got, x[[1, 2, 4, 5]])


def make_none_checkpoint(x: np.ndarray) -> sk.SkarvelCheckpoint:
    """A float64 checkpoint whose queries are routed as they come ("none")."""
    rng = np.random.default_rng(5)
    centers = x[rng.choice(len(x), 6, replace=False)]
    rates = rng.uniform(0.05, 0.6, size=(6, len(IDS)))
    models = [skarvel.model_entry(m, *MODELS[m], rates[:, j]) for j, m in enumerate(IDS)]
    return skarvel.build_checkpoint(
        centers,
        models,
        embedding_model="test/embedder",
        dtype="float64",
        clustering={"normalization": "none"},
    )


def route_rows(ds: Any, cp: sk.SkarvelCheckpoint, x: np.ndarray, y: np.ndarray) -> None:
    table = pa.concat_tables(ray.get(skray.route_dataset(ds, cp, **OPTIONS).to_arrow_refs()))
    table = table.sort_by("id")
    local = skarvel.engine_for(cp).route_batch(skarvel.normalize(x, cp))
    assert table.column("selected_model").to_pylist() == [r.selected_model for r in local]
    assert table.column("cluster_id").to_pylist() == [r.cluster_id for r in local]


def evaluate_rows(ds: Any, cp: sk.SkarvelCheckpoint, x: np.ndarray, y: np.ndarray) -> None:
    got = skray.evaluate_dataset(ds, cp, threshold=0.5, **OPTIONS)
    assert_same_report(got, skarvel.evaluate(cp, x, y, threshold=0.5, n_bootstrap=0))


def local_cluster_sums(cp: sk.SkarvelCheckpoint, x: np.ndarray, y: np.ndarray) -> Any:
    ids = [r.cluster_id for r in skarvel.engine_for(cp).route_batch(skarvel.normalize(x, cp))]
    return skarvel.cluster_outcome_sums(np.array(ids), y, cp.n_clusters)


def cluster_sums_rows(ds: Any, cp: sk.SkarvelCheckpoint, x: np.ndarray, y: np.ndarray) -> None:
    sums, counts = skray.cluster_outcome_sums_dataset(ds, cp, IDS, **OPTIONS)
    want_sums, want_counts = local_cluster_sums(cp, x, y)
    assert np.array_equal(counts, want_counts)
    np.testing.assert_allclose(sums, want_sums, rtol=1e-9, atol=0)


def checkpoint_rows(ds: Any, cp: sk.SkarvelCheckpoint, x: np.ndarray, y: np.ndarray) -> None:
    # The checkpoint given as centres brings its dtype and normalisation along.
    got = skray.checkpoint_from_dataset(ds, cp, IDS, MODELS, embedding_model="e", **OPTIONS)
    assert (got.dtype, got.clustering.normalization) == ("float64", "none")
    assert np.array_equal(got.cluster_centers, cp.cluster_centers)
    sums, counts = local_cluster_sums(cp, x, y)
    want = skarvel.shrunk_error_rates(sums, counts, 10.0)
    got_rates = np.array([m.error_rates for m in got.models]).T
    np.testing.assert_allclose(got_rates, want, rtol=1e-6)  # rates are stored as float32


def add_model_rows(ds: Any, cp: sk.SkarvelCheckpoint, x: np.ndarray, y: np.ndarray) -> None:
    added = skray.add_model_from_dataset(
        ds, cp, "new/model", (2.0, 4.0), outcome_column="other/mid", **OPTIONS
    )
    local = add_model(cp, x, y[:, IDS.index("other/mid")], "new/model", (2.0, 4.0))
    np.testing.assert_allclose(added.models[-1].error_rates, local.models[-1].error_rates)
    assert added.clustering.normalization == "none"


@pytest.mark.parametrize(
    ("job", "tensor"),
    [
        (route_rows, True),
        (evaluate_rows, False),
        (cluster_sums_rows, True),
        (checkpoint_rows, False),
        (add_model_rows, True),
    ],
    ids=["route", "evaluate", "cluster-sums", "checkpoint", "add-model"],
)
def test_every_job_routes_a_none_checkpoint_from_one_block(
    ray_local: Any, job: Any, tensor: bool
) -> None:
    # One block gives batches that are zero-copy, read-only views of Arrow's buffers, which
    # "none" normalisation would hand to the engine unchanged.
    x, y = make_data("float64")
    x, y = x[:600], y[:600]
    job(make_dataset(x, y, tensor, blocks=1), make_none_checkpoint(x), x, y)


def fail_route(ds: Any, cp: sk.SkarvelCheckpoint) -> None:
    # The routed dataset is lazy: the job runs, and fails, where the caller materialises it.
    skray.route_dataset(ds, cp, batch_size=100, concurrency=1).materialize()


def fail_evaluate(ds: Any, cp: sk.SkarvelCheckpoint) -> None:
    skray.evaluate_dataset(ds, cp, batch_size=100, concurrency=1)


def fail_cluster_sums(ds: Any, cp: sk.SkarvelCheckpoint) -> None:
    skray.cluster_outcome_sums_dataset(ds, cp, IDS, batch_size=100, concurrency=1)


def with_nan_row(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    x = x.copy()
    x[37, 5] = np.nan
    return x, y


def with_outcome_3(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    y = y.copy()
    y[42, 1] = 3.0
    return x, y


def too_wide(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return np.zeros((len(x), DIM + 1), np.float32), y


@pytest.mark.parametrize(
    ("fail", "spoil", "message"),
    [
        (
            fail_route,
            with_nan_row,
            "embedding column 'embedding': NaN or infinite values in row 37 "
            "(rows counted within this 100-row batch)",
        ),
        (
            fail_evaluate,
            with_outcome_3,
            "outcome column 'acme/small' holds 3.0 in row 42 of this 100-row batch (rows "
            "counted within the batch), outside [0, 1] (use null or NaN for not evaluated)",
        ),
        (
            fail_cluster_sums,
            too_wide,
            "embedding column 'embedding': width 17, but the checkpoint expects 16 values",
        ),
    ],
    ids=["route-nan-row", "evaluate-outcome-3", "cluster-sums-width"],
)
def test_failed_job_raises_value_error_on_the_driver(
    ray_local: Any, fail: Any, spoil: Any, message: str
) -> None:
    x, y = make_data("float32")
    cp = make_checkpoint(x, "float32")
    x, y = spoil(x[:100], y[:100])
    with pytest.raises(ValueError, match=re.escape(message)) as caught:
        fail(make_dataset(x, y, False, blocks=1), cp)
    if fail is not fail_route:
        # The functions that collect the job's result give the worker's one line.
        assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    ("call", "keyword", "value"),
    [
        ("cluster_outcome_sums_dataset", "normalization", "l2"),
        ("cluster_outcome_sums_dataset", "dtype", "float32"),
        ("checkpoint_from_dataset", "normalization", "l2"),
        ("checkpoint_from_dataset", "dtype", "float32"),
        ("add_model_from_dataset", "normalization", "l2"),
    ],
)
def test_checkpoint_as_centres_refuses_conflicting_preparation(
    ray_local: Any, call: str, keyword: str, value: str
) -> None:
    x, y = make_data("float64")
    cp = make_none_checkpoint(x[:100])
    ds = make_dataset(x[:100], y[:100], False, blocks=1)
    args: dict[str, tuple[Any, ...]] = {
        "cluster_outcome_sums_dataset": (IDS,),
        "checkpoint_from_dataset": (IDS, MODELS),
        "add_model_from_dataset": ("new/model", (1.0, 1.0)),
    }
    extra = {"embedding_model": "e"} if call == "checkpoint_from_dataset" else {}
    want = "float64" if keyword == "dtype" else "none"
    with pytest.raises(
        ValueError,
        match=f"^{keyword}='{value}' conflicts with the checkpoint's '{want}'; leave {keyword} "
        "out to use the checkpoint's",
    ):
        getattr(skray, call)(ds, cp, *args[call], **{keyword: value}, **extra)


def test_unreadable_checkpoint_fails_with_its_own_message(ray_local: Any) -> None:
    x, _ = make_data("float32")
    blob = make_checkpoint(x, "float32").to_msgpack_bytes()
    broken = blob[: len(blob) // 2]
    with pytest.raises(Exception) as local:
        sk.SkarvelCheckpoint.from_msgpack_bytes(broken)
    ds = make_dataset(x[:200], None, False, blocks=2)
    with pytest.raises(Exception) as remote:
        skray.route_dataset(ds, broken, batch_size=100, concurrency=1).materialize()
    assert str(local.value) and str(local.value) in str(remote.value)


def test_without_ray_the_error_names_the_extra() -> None:
    code = (
        "import sys; sys.modules['ray'] = None\n"
        "import skarvel, skarvel.ray\n"
        "try:\n"
        "    skarvel.ray.route_dataset(None, b'')\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "route_dataset needs Ray Data (install the Ray extra: pip install 'skarvel-core-ext[ray]')"
    )
