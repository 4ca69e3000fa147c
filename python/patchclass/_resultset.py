"""_resultset: the files of one input as one result set, replaced whole.

The same mechanism as the command-line program's (cli/result_set.h), so
both can write into one output folder and clean up after each other:

- the files are written into a staging folder OUT/.<name>.staging-XXXXXX/
  beside the set's place OUT/<name>/ (same file system);
- commit() checks each file complete (the size it was given with, and a
  decode of every .png), syncs each file and the folder, exchanges the
  staging folder with the old set in one renameat2(RENAME_EXCHANGE) (a
  plain rename when there is none), syncs OUT and removes the old set, now
  under the staging name; a reader sees the whole old or the whole new set;
- a live set holds flock on OUT/.<name>.staging-XXXXXX/.lock, so
  remove_leftovers() can tell a dead run's staging folder (lock free) from a
  live one's.

    with ResultSet(out_dir, "scene") as rs:
        rs.write_bytes("labels.npy", data)
        patchclass.write_png(rs.path("noisy.png"), image); rs.add("noisy.png")
        rs.commit()

install_interrupt_cleanup() makes SIGINT and SIGTERM remove the staging
folders of this process and exit with status 130 / 143.
"""

import ctypes
import errno
import fcntl
import os
import platform
import secrets
import shutil
import signal
import string
import threading
import time

__all__ = ["ResultSet", "ResultSetError", "remove_leftovers", "install_interrupt_cleanup"]

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
# renameat2's system call number, for a C library without the wrapper.
_SYS_RENAMEAT2 = {"x86_64": 316, "aarch64": 276}.get(platform.machine())
_RANDOM_CHARS = string.ascii_letters + string.digits
# A staging folder without .lock is a leftover only once it is this old.
_UNLOCKED_GRACE_SECONDS = 60

_libc = ctypes.CDLL(None, use_errno=True)
_registry_lock = threading.RLock()
_registry = []


class ResultSetError(OSError):
    """A result set could not be written or put in place; the old set is untouched."""


def _renameat2(src, dst, flags):
    fn = getattr(_libc, "renameat2", None)
    if fn is not None:
        fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                       ctypes.c_uint]
        rc = fn(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), flags)
    elif _SYS_RENAMEAT2 is not None:
        rc = _libc.syscall(ctypes.c_long(_SYS_RENAMEAT2), _AT_FDCWD, os.fsencode(src),
                           _AT_FDCWD, os.fsencode(dst), ctypes.c_uint(flags))
    else:
        raise ResultSetError(errno.ENOSYS, "renameat2 is not available on this machine")
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def _sync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove_tree(path):
    for _ in range(5):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            return
        if not os.path.isdir(path) or os.path.islink(path):
            try:
                os.unlink(path)
            except OSError:
                pass


def _lock_is_free(path):
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def remove_leftovers(out_dir, targets=()):
    """Removes from out_dir the staging folders of runs that no longer exist
    (their .lock can be locked, or they have none and are older than a
    minute) and the temporary files .<target>.tmp-XXXXXX of the given target
    names whose lock is free. Returns how many were removed."""
    try:
        names = os.listdir(out_dir)
    except OSError:
        return 0
    doomed = []
    now = time.time()
    for name in names:
        if not name.startswith(".") or len(name) < 2:
            continue
        path = os.path.join(out_dir, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        old = now - st.st_mtime > _UNLOCKED_GRACE_SECONDS
        is_dir = os.path.isdir(path) and not os.path.islink(path)
        if is_dir and len(name) > 15 and name[-15:-6] == ".staging-":
            lock = os.path.join(path, ".lock")
            if (_lock_is_free(lock) if os.path.lexists(lock) else old):
                doomed.append(path)
        elif os.path.isfile(path) and not os.path.islink(path):
            for t in targets:
                prefix = "." + t + ".tmp-"
                if (len(name) == len(prefix) + 6 and name.startswith(prefix)
                        and _lock_is_free(path)):
                    doomed.append(path)
    for p in doomed:
        _remove_tree(p)
    return len(doomed)


class ResultSet:
    """A staged result set for out_dir/name (out_dir must exist)."""

    def __init__(self, out_dir, name):
        self.out_dir = os.path.abspath(out_dir)
        self.name = name
        self.place = os.path.join(self.out_dir, name)
        self._files = {}  # file -> size it was written with
        self._committed = False
        with _registry_lock:
            for _ in range(100):
                suffix = "".join(secrets.choice(_RANDOM_CHARS) for _ in range(6))
                staging = os.path.join(self.out_dir, "." + name + ".staging-" + suffix)
                try:
                    os.mkdir(staging)
                    break
                except FileExistsError:
                    continue
            else:
                raise ResultSetError(errno.EEXIST, f"no staging folder could be made in {out_dir}")
            self.staging = staging
            _registry.append(staging)
        try:
            self._lock_fd = os.open(os.path.join(staging, ".lock"),
                                    os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
            fcntl.flock(self._lock_fd, fcntl.LOCK_EX)
        except OSError:
            self.discard()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._committed:
            self.discard()
        return False

    def path(self, file):
        """Where `file` of the set is written while staged."""
        return os.path.join(self.staging, file)

    def add(self, file):
        """Records a file that the caller wrote at path(file), synced to disk
        here; commit() checks that it still has this size."""
        fd = os.open(self.path(file), os.O_RDONLY)
        try:
            os.fsync(fd)
            self._files[file] = os.fstat(fd).st_size
        finally:
            os.close(fd)

    def write_bytes(self, file, data):
        """Writes one file of the set, checked and synced; on failure the
        partial file is removed and ResultSetError names the file."""
        p = self.path(file)
        try:
            with open(p, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        except OSError as e:
            try:
                os.unlink(p)
            except OSError:
                pass
            raise ResultSetError(e.errno, f"could not write {file}: {e.strerror}") from e
        self._files[file] = len(data)

    def _check_complete(self):
        from . import read_png  # the package's reader, through the library

        for file, size in self._files.items():
            p = self.path(file)
            got = os.stat(p).st_size
            if got != size:
                raise ResultSetError(errno.EIO, f"{file}: expected {size} bytes on disk, got {got}")
            if file.endswith(".png"):
                try:
                    read_png(p)
                except OSError as e:
                    raise ResultSetError(errno.EIO, f"{file} does not decode: {e}") from e

    def commit(self):
        """Puts the set in place as out_dir/name and removes the old one.
        Raises ResultSetError; the old set is then untouched and the staging
        folder removed."""
        try:
            self._check_complete()
            _sync_folder(self.staging)
            had_set = os.path.lexists(self.place)
            if had_set and (os.path.islink(self.place) or not os.path.isdir(self.place)):
                raise ResultSetError(errno.ENOTDIR, f"{self.place} is in the way: not a folder")
            with _registry_lock:
                os.unlink(os.path.join(self.staging, ".lock"))
                if os.environ.get("PATCHCLASS_TEST_FAIL_RENAME") == "1":
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
                exchanged = had_set
                if had_set:
                    _renameat2(self.staging, self.place, _RENAME_EXCHANGE)
                else:
                    try:
                        _renameat2(self.staging, self.place, _RENAME_NOREPLACE)
                    except FileExistsError:
                        _renameat2(self.staging, self.place, _RENAME_EXCHANGE)
                        exchanged = True
                self._committed = True
                if exchanged:
                    _remove_tree(self.staging)  # the old set, under the staging name
                _registry.remove(self.staging)
                os.close(self._lock_fd)
                self._lock_fd = -1
        except OSError as e:
            if not self._committed:
                self.discard()
            if isinstance(e, ResultSetError):
                raise
            raise ResultSetError(e.errno, f"cannot put the results in place as {self.place}: "
                                 f"{e.strerror}") from e
        _sync_folder(self.out_dir)

    def discard(self):
        """Removes the staging folder (what a failed or abandoned set leaves)."""
        with _registry_lock:
            _remove_tree(self.staging)
            if self.staging in _registry:
                _registry.remove(self.staging)
            if getattr(self, "_lock_fd", -1) >= 0:
                os.close(self._lock_fd)
                self._lock_fd = -1


def _on_signal(signum, frame):
    with _registry_lock:
        for p in list(_registry):
            _remove_tree(p)
    os._exit(128 + signum)


def install_interrupt_cleanup():
    """SIGINT and SIGTERM remove this process's staging folders and exit
    with status 128 + the signal number. Call from the main thread."""
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
