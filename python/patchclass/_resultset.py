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

Single files and folders written outside a set (a label memmap, a zarr
array, summary.csv) go through a Temporary: .<target>.tmp-XXXXXX beside the
target, locked by its writer (flock on the file itself, or on .lock inside
the folder) until it is renamed into place or discarded, so the same
remove_leftovers(out_dir, targets) removes what a killed writer left.

    with ResultSet(out_dir, "scene") as rs:
        rs.write_bytes("labels.npy", data)
        patchclass.write_png(rs.path("noisy.png"), image); rs.add("noisy.png")
        rs.commit()

install_interrupt_cleanup() makes SIGINT and SIGTERM remove the staging
folders and temporaries of this process and exit with status 130 / 143.
"""

import ctypes
import errno
import fcntl
import json
import os
import platform
import secrets
import shutil
import signal
import stat
import string
import threading
import time

__all__ = ["ResultSet", "ResultSetError", "Temporary", "remove_leftovers",
           "install_interrupt_cleanup"]

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
# renameat2's system call number, for a C library without the wrapper.
_SYS_RENAMEAT2 = {"x86_64": 316, "aarch64": 276}.get(platform.machine())
_RANDOM_CHARS = string.ascii_letters + string.digits
# Length of the random part of staging and temporary names.
_RANDOM_LENGTH = 6
# A staging or temporary folder without .lock is a leftover only once it is this old.
_UNLOCKED_GRACE_SECONDS = 60
# Attempts at a fresh random name before giving up.
_NAME_ATTEMPTS = 100

_libc = ctypes.CDLL(None, use_errno=True)
_registry_lock = threading.RLock()
_registry = []  # (staging folder or temporary, pid of the process that made it)


class ResultSetError(OSError):
    """A result set could not be written or put in place; the old set is untouched."""


# A folder in a set's place is replaced only when it is empty, when it is an
# earlier result set (a summary.json of this package's, with besides it only
# the result pictures and label files), or, for a set's own commit, when it
# holds nothing but files of the names the set writes: never a folder of the
# user's that happens to carry an input's name.
_RESULT_FILES = {"noisy.png", "patchmap.png", "overlay.png", "summary.json"}


def _own_summary(path):
    """True for a summary.json of this package's (the command-line program's
    and the Dask layer's both carry these keys)."""
    try:
        with open(path, "rb") as f:
            summary = json.loads(f.read(1 << 20))
    except (OSError, ValueError):
        return False
    return isinstance(summary, dict) and {"sigma", "sigma_estimated", "iterations"} <= summary.keys()


def is_result_folder(path, own=()):
    """True when the folder at path may be replaced by a new result set: it is
    empty, an earlier result set, or holds only regular files named in own."""
    names = []
    with os.scandir(path) as entries:
        for e in entries:
            if not e.is_file(follow_symlinks=False):
                return False
            names.append(e.name)
    if not names or set(names) <= set(own):
        return True
    return (all(n in _RESULT_FILES or n.lower().endswith((".csv", ".npy")) for n in names)
            and _own_summary(os.path.join(path, "summary.json")))


def place_refusal(place, own=()):
    """None when a set may take `place` (nothing there, or a folder that
    is_result_folder(place, own) accepts), else the ResultSetError to raise:
    a file or link in the way, or a folder of the user's."""
    if not os.path.lexists(place):
        return None
    if os.path.islink(place) or not os.path.isdir(place):
        return ResultSetError(errno.ENOTDIR, f"{place} is in the way: not a folder")
    if not is_result_folder(place, own):
        return ResultSetError(errno.EEXIST,
                              f"{place} exists and is not a result folder of patchclass (it holds "
                              "other files or folders); move it away or choose another output "
                              "folder")
    return None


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


def _exchange_or_rename(src, dst, exists):
    """Puts src at dst in one step: exchanged with what is at dst when
    `exists` (or it appeared meanwhile), then at src and True is returned;
    renamed when nothing is there, and False is returned."""
    if not exists:
        try:
            _renameat2(src, dst, _RENAME_NOREPLACE)
            return False
        except FileExistsError:
            pass
    _renameat2(src, dst, _RENAME_EXCHANGE)
    return True


def _sync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync_tree(path):
    """fsync of every file and folder under path (path included)."""
    for here, folders, files in os.walk(path):
        for name in files:
            fd = os.open(os.path.join(here, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _sync_folder(here)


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


def _take_free_lock(path):
    """The descriptor of lock file path, locked, when no live writer holds it
    (to be closed only after what it guards is removed, so a writer that
    locks it meanwhile finds its file gone); None when held or missing."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except OSError:
        os.close(fd)
        return None


def _random_suffix():
    return "".join(secrets.choice(_RANDOM_CHARS) for _ in range(_RANDOM_LENGTH))


def _has_random_tail(name, marker):
    """name = <something><marker>XXXXXX (the command-line program's rule too)."""
    n = len(marker) + _RANDOM_LENGTH
    return len(name) > n and name[-n:-_RANDOM_LENGTH] == marker


def _is_temporary_of(name, target):
    """name = .<target>.tmp-XXXXXX"""
    prefix = "." + target + ".tmp-"
    return len(name) == len(prefix) + _RANDOM_LENGTH and name.startswith(prefix)


def _dead_folder(path, old):
    """Whether a staging or temporary folder's writer is gone, and the taken
    lock: (True, fd) when its .lock is free, (old, None) when it has none (a
    writer between making the folder and its lock, or between dropping the
    lock and the rename, is young), (False, None) when the lock is held."""
    lock = os.path.join(path, ".lock")
    if not os.path.lexists(lock):
        return old, None
    fd = _take_free_lock(lock)
    return fd is not None, fd


def remove_leftovers(out_dir, targets=()):
    """Removes from out_dir the staging folders of runs that no longer exist
    and, for the given target names, the temporaries .<target>.tmp-XXXXXX of
    writers that no longer exist: files whose lock is free, folders by the
    staging-folder rule (their .lock can be locked, or they have none and are
    older than a minute). Each lock taken is held until its folder or file
    is gone. Returns how many were removed."""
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
        is_dir = stat.S_ISDIR(st.st_mode)
        ours = any(_is_temporary_of(name, t) for t in targets)
        if is_dir and (_has_random_tail(name, ".staging-") or ours):
            dead, fd = _dead_folder(path, old)
            if dead:
                doomed.append((path, fd))
        elif stat.S_ISREG(st.st_mode) and ours:
            fd = _take_free_lock(path)
            if fd is not None:
                doomed.append((path, fd))
    for p, fd in doomed:
        try:
            _remove_tree(p)
        finally:
            if fd is not None:
                os.close(fd)
    return len(doomed)


def _same_file(fd, path):
    """True when path still names the file open as fd (a remover may have
    taken it in the instant between its creation and its lock)."""
    try:
        a, b = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _make_locked(path, folder):
    """Makes path, a file (mode 0666 less the umask) or a folder (0777 less the
    umask) with its .lock, and returns the descriptor holding flock on the file
    or the .lock; None when a cleanup took it in the instant before the lock
    (the caller makes another name). Raises FileExistsError for a name in use."""
    flags = os.O_CREAT | os.O_EXCL | os.O_RDWR | os.O_CLOEXEC
    lock = os.path.join(path, ".lock") if folder else path
    if folder:
        os.mkdir(path, 0o777)
    try:
        fd = os.open(lock, flags, 0o666 if not folder else 0o600)
    except FileNotFoundError:
        if folder:
            return None
        raise
    except OSError:
        if folder:
            _remove_tree(path)
        raise
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except OSError:
        os.close(fd)
        _remove_tree(path)
        raise
    if _same_file(fd, lock):
        return fd
    os.close(fd)
    return None


def _new_locked(prefix, folder):
    """prefix + XXXXXX under a fresh random name, made by _make_locked and
    registered for the signal cleanup: (path, locked descriptor), or None
    when no free name could be made."""
    with _registry_lock:
        for _ in range(_NAME_ATTEMPTS):
            path = prefix + _random_suffix()
            try:
                fd = _make_locked(path, folder)
            except FileExistsError:
                continue
            if fd is not None:
                _registry.append((path, os.getpid()))
                return path, fd
    return None


class Temporary:
    """A temporary .<target>.tmp-XXXXXX beside target, as a file (folder=False)
    or a folder, locked by this process until commit() puts it in place or
    discard() removes it. The file is created like an ordinary new file
    (mode 0666 - umask, the folder 0777 - umask) and holds flock on itself;
    the folder holds flock on its .lock, which commit() removes, so the
    committed folder does not contain it.

        tmp = Temporary(os.path.join(out, "summary.csv"))
        try:
            write into tmp.path ...
            tmp.commit()
        finally:
            tmp.discard()        # does nothing after a commit

    Raises OSError when no temporary can be made (the folder must exist and
    be writable), and from commit() when it cannot be put in place (the old
    target is then as it was), a folder's target is not a folder, or the
    temporary is no longer this writer's."""

    def __init__(self, target, folder=False):
        self.target = os.path.abspath(os.fspath(target))
        self.folder = folder
        self.path = None
        self._lock_fd = -1
        self._committed = False
        where, base = os.path.split(self.target)
        made = _new_locked(os.path.join(where, "." + base + ".tmp-"), folder)
        if made is None:
            raise OSError(errno.EEXIST, f"no temporary name for {self.target} could be "
                          f"made in {where}")
        self.path, self._lock_fd = made

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.discard()
        return False

    def commit(self):
        """Renames the temporary to target, replacing what is there whole: a
        file by rename, a folder by exchanging it with the old one (which is
        then removed, under the temporary name). Its contents are synced
        first and the folder holding target after, so after a crash target
        is the old or the whole new one."""
        lock = os.path.join(self.path, ".lock") if self.folder else self.path
        if not _same_file(self._lock_fd, lock):
            raise OSError(errno.ENOENT, f"the temporary {self.path} of {self.target} was "
                          "removed by another process before it was complete")
        # Synced before the registry lock is taken: other writers need not wait.
        if self.folder:
            _sync_tree(self.path)
        else:
            os.fsync(self._lock_fd)  # the same file as the writer's
        with _registry_lock:
            if self.folder:
                if os.path.lexists(self.target) and (os.path.islink(self.target)
                                                     or not os.path.isdir(self.target)):
                    raise OSError(errno.ENOTDIR, f"{self.target} is in the way: not a folder")
                os.unlink(lock)
                try:
                    exchanged = _exchange_or_rename(self.path, self.target,
                                                    os.path.lexists(self.target))
                    old = self.path if exchanged else None  # under the temporary name
                except OSError as e:
                    if e.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                        raise
                    old = self._rename_aside()
                self._committed = True
                if old is not None:
                    _remove_tree(old)
            else:
                os.replace(self.path, self.target)
                self._committed = True
            self._release()
            _sync_folder(os.path.dirname(self.target))

    def _rename_aside(self):
        """For a file system without renameat2's flags (NFS, say): the old
        folder, if any, moved aside under a fresh temporary name (which a
        later cleanup also recognises) and the new one renamed in, two plain
        renames (a reader may find no target in between). Returns where the
        old one now is, or None."""
        aside = None
        if os.path.lexists(self.target):
            where, base = os.path.split(self.target)
            for _ in range(_NAME_ATTEMPTS):
                aside = os.path.join(where, "." + base + ".tmp-" + _random_suffix())
                if not os.path.lexists(aside):
                    break
            os.rename(self.target, aside)
        os.rename(self.path, self.target)
        return aside

    def discard(self):
        """Removes the temporary (nothing after a commit) and drops the lock."""
        with _registry_lock:
            if not self._committed and self._lock_fd >= 0:
                _remove_tree(self.path)
            self._release()

    def _release(self):
        _unregister(self.path)
        if self._lock_fd >= 0:
            os.close(self._lock_fd)
            self._lock_fd = -1


def _check_component(what, name):
    """ValueError unless name is one path component: os.path.join would put
    "/abs" at /abs and "" or ".." at the folder itself or above it."""
    text = os.fsdecode(name)
    if text in ("", ".", "..") or "/" in text or "\0" in text:
        raise ValueError(f"{what} must be a plain name without '/' (not '', '.' or '..'), "
                         f"got {text!r}")


class ResultSet:
    """A staged result set for out_dir/name (out_dir must exist; name is one
    path component, the set's folder name)."""

    def __init__(self, out_dir, name):
        _check_component("the result set's name", name)
        self.out_dir = os.path.abspath(out_dir)
        self.name = name
        self.place = os.path.join(self.out_dir, name)
        self._files = {}  # file -> size it was written with
        self._committed = False
        self._lock_fd = -1
        made = _new_locked(os.path.join(self.out_dir, "." + name + ".staging-"), folder=True)
        if made is None:
            raise ResultSetError(errno.EEXIST, f"no staging folder could be made in {out_dir}")
        self.staging, self._lock_fd = made

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._committed:
            self.discard()
        return False

    def path(self, file):
        """Where `file` of the set (a plain file name) is written while staged."""
        _check_component("a result set's file", file)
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
            refusal = place_refusal(self.place, own=self._files)
            if refusal is not None:
                raise refusal
            had_set = os.path.lexists(self.place)
            with _registry_lock:
                os.unlink(os.path.join(self.staging, ".lock"))
                if os.environ.get("PATCHCLASS_TEST_FAIL_RENAME") == "1":
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
                exchanged = _exchange_or_rename(self.staging, self.place, had_set)
                self._committed = True
                if exchanged:
                    _remove_tree(self.staging)  # the old set, under the staging name
                _unregister(self.staging)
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
            _unregister(self.staging)
            if self._lock_fd >= 0:
                os.close(self._lock_fd)
                self._lock_fd = -1


def _unregister(path):
    with _registry_lock:
        _registry[:] = [entry for entry in _registry if entry[0] != path]


def _on_signal(signum, frame):
    # Only this process's own: a child made by fork() inherits the list.
    with _registry_lock:
        for p, pid in list(_registry):
            if pid == os.getpid():
                _remove_tree(p)
    os._exit(128 + signum)


def install_interrupt_cleanup():
    """SIGINT and SIGTERM remove this process's staging folders and temporaries
    and exit with status 128 + the signal number. Call from the main thread."""
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
