"""python-can interface "mivo": the CAN ports of the Mivo vehicle interface box."""

__version__ = "1.0.0"

from .bus import MivoBus  # noqa: E402

__all__ = ["MivoBus", "__version__"]
