"""A small file system for the tests of a full disk: a tmpfs of 256 kB (the machines run the
tests as root); the test is skipped where none can be mounted."""

import pytest

from testkit import processes


def mount_small_disk(mount):
    """Makes the folder `mount` and mounts the tmpfs there; the caller unmounts it."""
    mount.mkdir()
    done = processes.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
    )
    if done.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {done.stderr.strip()}")
    return mount
