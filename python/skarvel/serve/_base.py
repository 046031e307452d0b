"""Old import path of what the service's modules share; kept for code that imports
from it. The names live in ``state``, ``messages``, ``operating``, ``inputs`` and
``deciding``."""

from __future__ import annotations

from skarvel.serve.deciding import (  # noqa: F401
    embed_and_route,
    embed_texts,
    route_rows,
)
from skarvel.serve.inputs import (  # noqa: F401
    _NPY_DTYPES,
    _NUMBER_TYPES,
    _QUERY_KEYS,
    _QUERY_NUMBERS,
    ANSWER_FORMATS,
    NPY_TYPES,
    RAW_FLOAT32,
    SHAPE_HEADER,
    _b64_floats,
    _binary_matrix,
    _npy_array,
    _too_many,
    _width_error,
    answer_format,
    embeddings_matrix,
    models_filter,
    query_options,
    raw_matrix,
    text_list,
)
from skarvel.serve.messages import (  # noqa: F401
    REQUEST_ID_PATTERN,
    ApiError,
    _body_if_here,
    _UvicornCycle,
    finite_or_none,
    header,
    json_bytes,
    json_loads,
    parse_json,
    read_body,
    read_json,
    send_json,
)
from skarvel.serve.operating import (  # noqa: F401
    OPERATING_TARGETS,
    OperatingPoint,
    _default,
    _default_point,
    _from_point,
    _number,
    operating_point_for,
    point_from_body,
)
from skarvel.serve.state import (  # noqa: F401
    CONFIG_ENV,
    Message,
    Receive,
    Scope,
    Send,
    State,
)
