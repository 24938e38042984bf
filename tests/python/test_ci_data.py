"""Under CI a missing folder of test data fails the run, of the C++ test
programs and of pytest alike, with one message naming the folder, instead of
passing as skipped tests; elsewhere the tests that need the data skip."""
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
MESSAGE = "CI is set and the test data folder %s is missing"


def gtest_program():
    build = pathlib.Path(os.environ.get("ACCESS_BUILD_DIR", "build"))
    if not build.is_absolute():
        build = REPO / build
    program = build / "tests" / "rtl" / "test_rtl"
    if not program.is_file():
        pytest.skip(f"test_rtl not built at {program}")
    return program


def environment(ci, **folders):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CI", "ACCESS_SAMPLES", "ACCESS_SHARED_DATA")}
    if ci is not None:
        env["CI"] = ci
    env.update(folders)
    return env


# CI's value, the folders set, which of them is missing (None: none is)
CASES = [
    ("true", {"ACCESS_SAMPLES": "{missing}"}, "ACCESS_SAMPLES"),
    ("1", {"ACCESS_SAMPLES": "{missing}"}, "ACCESS_SAMPLES"),
    ("TRUE", {"ACCESS_SHARED_DATA": "{missing}", "ACCESS_SAMPLES": "{present}"},
     "ACCESS_SHARED_DATA"),
    ("false", {"ACCESS_SAMPLES": "{missing}"}, None),
    (None, {"ACCESS_SAMPLES": "{missing}"}, None),
    ("true", {"ACCESS_SAMPLES": "{present}", "ACCESS_SHARED_DATA": "{present}"}, None),
]


@pytest.mark.parametrize("ci, folders, missing", CASES)
def test_a_missing_data_folder_fails_a_ci_run(tmp_path, ci, folders, missing):
    (tmp_path / "present").mkdir()
    folders = {k: v.format(missing=tmp_path / "missing", present=tmp_path / "present")
               for k, v in folders.items()}
    fails = missing is not None and ci not in (None, "false")
    # The C++ test programs.
    r = subprocess.run([str(gtest_program()), "--gtest_list_tests"], env=environment(ci, **folders),
                       capture_output=True, text=True, timeout=120)
    if fails:
        assert r.returncode == 1 and (MESSAGE % folders[missing]) in r.stderr, r.stderr
        assert r.stdout == ""
    else:
        assert r.returncode == 0, r.stderr
    # pytest reads only the sample files.
    if "ACCESS_SAMPLES" not in folders:
        return
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        "--collect-only", str(REPO / "tests" / "python" / "test_module.py")],
                       env=environment(ci, PYTHONPATH=os.pathsep.join(sys.path), **folders),
                       capture_output=True, text=True, timeout=120)
    if fails and missing == "ACCESS_SAMPLES":
        assert r.returncode != 0, r.stdout
        assert (MESSAGE % folders["ACCESS_SAMPLES"]) in r.stdout + r.stderr, r.stdout + r.stderr
    else:
        assert r.returncode == 0, r.stdout + r.stderr
