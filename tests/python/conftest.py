import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def samples_dir() -> pathlib.Path:
    env = os.environ.get("ACCESS_SAMPLES")
    if env:
        return pathlib.Path(env)
    return REPO.parent / "shared" / "data" / "access"


@pytest.fixture(scope="session")
def samples() -> pathlib.Path:
    d = samples_dir()
    if not d.is_dir():
        pytest.skip(f"sample Access files not found at {d} (set ACCESS_SAMPLES)")
    return d
