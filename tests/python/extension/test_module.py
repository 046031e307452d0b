"""The module frame: attributes in registration order, and what every class refuses."""

import pytest

import skarvel_core_ext as sk

CLASSES = [
    "TrainingMetrics",
    "EmbeddingConfig",
    "ClusteringConfig",
    "RoutingConfig",
    "ModelFeatures",
    "RouteResult32",
    "RouteResult64",
    "SkarvelCheckpoint",
    "Skarvel32",
    "Skarvel64",
]
# Set by the import system around the module body, not by it.
IMPORT_MACHINERY = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}


def test_version_and_doc():
    assert sk.__version__ == "0.1.5"
    assert isinstance(sk.__version__, str)
    assert sk.__doc__ == "Skarvel Core - High-performance routing engine"


def test_attributes_in_registration_order():
    names = [name for name in vars(sk) if name not in IMPORT_MACHINERY]
    assert names == ["__doc__", *CLASSES, "load_checkpoint", "__version__"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_called(name):
    with pytest.raises(TypeError, match="no constructor defined!"):
        getattr(sk, name)()


def test_instances_take_no_new_attributes(cp32, engine32):
    result = engine32.route(cp32.cluster_centers[0])
    for obj in (
        cp32,
        cp32.embedding,
        cp32.clustering,
        cp32.routing,
        cp32.metrics,
        cp32.models[0],
        engine32,
        result,
    ):
        with pytest.raises(AttributeError):
            obj.extra = 1


@pytest.mark.parametrize(
    ("member", "doc"),
    [
        (
            sk.SkarvelCheckpoint,
            "Serialized Skarvel model checkpoint containing cluster centers and model metadata",
        ),
        (sk.SkarvelCheckpoint.silhouette_score, "Silhouette score (-1.0 if not available)"),
        (sk.ModelFeatures.model_id, "Full model ID (e.g., 'openai/gpt-4')"),
        (sk.RouteResult64, "Routing result for float64 precision"),
        (
            sk.Skarvel64,
            "High-performance routing engine with float64 precision\n\n"
            "This class provides intelligent model selection based on prompt "
            "clustering.\nUse Skarvel64.from_checkpoint() to load a trained model.",
        ),
        (sk.Skarvel32.embedding_dim, "Expected embedding dimensionality"),
    ],
)
def test_docstrings(member, doc):
    assert member.__doc__ == doc


@pytest.mark.parametrize(
    ("function", "doc"),
    [
        (
            sk.load_checkpoint,
            "Load checkpoint from file (auto-detects format)\n\nArgs:\n"
            "    path: Path to checkpoint file (.json or .msgpack)\n\n"
            "Returns:\n    SkarvelCheckpoint instance",
        ),
        (
            sk.Skarvel32.from_checkpoint,
            "Load engine from checkpoint\n\nArgs:\n"
            "    checkpoint: SkarvelCheckpoint instance with float32 dtype\n\n"
            "Returns:\n    Skarvel32 engine instance\n\n"
            "Raises:\n    ValueError: If checkpoint dtype doesn't match float32",
        ),
        (
            sk.Skarvel64.route_batch,
            "Batch route multiple embeddings\n\nArgs:\n"
            "    embeddings: 2D numpy array of float64, shape (n_samples, embedding_dim)\n"
            "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
            "cost-bias range)\n"
            "    models: Optional list of model IDs to consider\n\n"
            "Returns:\n    List of RouteResult64",
        ),
    ],
)
def test_function_docstrings(function, doc):
    # nanobind puts the rendered signature on the first line of a function's __doc__.
    signature, _, text = function.__doc__.partition("\n\n")
    assert signature.startswith(function.__name__ + "(")
    assert text == doc


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (
            sk.Skarvel32.route,
            "route(self, embedding: ndarray[dtype=float32, shape=(*), order='C', device='cpu'], "
            "cost_bias: float = 0.5, models: collections.abc.Sequence[str] = []) "
            "-> skarvel_core_ext.RouteResult32",
        ),
        (
            sk.Skarvel64.route_batch,
            "route_batch(self, embeddings: ndarray[dtype=float64, shape=(*, *), order='C', "
            "device='cpu'], cost_bias: float = 0.5, models: collections.abc.Sequence[str] = []) "
            "-> list[skarvel_core_ext.RouteResult64]",
        ),
        (
            sk.Skarvel32.from_checkpoint,
            "from_checkpoint(checkpoint: skarvel_core_ext.SkarvelCheckpoint) "
            "-> skarvel_core_ext.Skarvel32",
        ),
        (
            sk.SkarvelCheckpoint.from_msgpack_bytes,
            "from_msgpack_bytes(data: bytes) -> skarvel_core_ext.SkarvelCheckpoint",
        ),
        (sk.load_checkpoint, "load_checkpoint(path: str) -> skarvel_core_ext.SkarvelCheckpoint"),
    ],
)
def test_signatures(function, signature):
    assert function.__doc__.partition("\n")[0] == signature
