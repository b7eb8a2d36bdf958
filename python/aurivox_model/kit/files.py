"""Writing a file where a plug-in may be watching: a whole file appears at once, or none."""

import os
import tempfile
from contextlib import contextmanager


@contextmanager
def replaced_atomically(path, suffix: str):
    """Yields a temporary path beside `path` to write; when the block ends without an error the
    file gets the mode a plain open() would give and is renamed over `path`, so a reader of the
    folder never sees half a file. The temporary file never stays behind."""
    directory = os.path.dirname(os.path.abspath(os.fspath(path)))
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".aurivox-", suffix=suffix, dir=directory)
    os.close(fd)
    try:
        yield tmp
        # mkstemp creates the file private to its owner.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
