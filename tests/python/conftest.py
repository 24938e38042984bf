import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def samples_dir() -> pathlib.Path:
    env = os.environ.get("ACCESS_SAMPLES")
    if env:
        return pathlib.Path(env)
    return REPO.parent / "shared" / "data" / "access"


def sample_files() -> list:
    """Every .mdb and .accdb file below the samples folder, sorted."""
    d = samples_dir()
    if not d.is_dir():
        return []
    return sorted(p for p in d.rglob("*") if p.suffix in (".mdb", ".accdb") and p.is_file())


def jetdump_path() -> pathlib.Path:
    """$ACCESS_JETDUMP, else $ACCESS_BUILD_DIR/tests/tools/jetdump, else build/tests/tools/jetdump."""
    env = os.environ.get("ACCESS_JETDUMP")
    if env:
        return pathlib.Path(env)
    build = os.environ.get("ACCESS_BUILD_DIR", "build")
    return REPO / build / "tests" / "tools" / "jetdump"


@pytest.fixture(scope="session")
def samples() -> pathlib.Path:
    d = samples_dir()
    if not d.is_dir():
        pytest.skip(f"sample Access files not found at {d} (set ACCESS_SAMPLES)")
    return d
