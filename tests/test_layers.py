"""The layering check that runs with every build (scripts/check_layers.py)."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_layers.py"

LAYERS = """\
base base/ -
records records/,providers/types.h base
mill mill/ records
providers providers/ base,records
"""


def check(tmp_path, files, layers=LAYERS):
    root = tmp_path / "src"
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (tmp_path / "layers.txt").write_text(layers)
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "layers.txt"), str(root)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("files,problem", [
    # Downward and sideways-within includes, through a dependency's dependency, and a file
    # owned apart from its directory.
    ({"mill/mill.h": '#include "taskmill/records/task.h"\n#include "taskmill/base/json.h"\n',
      "records/task.h": '#include "taskmill/providers/types.h"\n',
      "providers/http.cc": '#include "taskmill/providers/types.h"\n'}, None),
    # An upward include, even in a header, and one from a file owned apart.
    ({"records/task.h": '#include "taskmill/mill/mill.h"\n'},
     "records/task.h: includes taskmill/mill/mill.h, but records does not depend on mill"),
    ({"providers/types.h": '  #  include "taskmill/providers/http.h"\n'},
     "providers/types.h: includes taskmill/providers/http.h, but records does not depend on "
     "providers"),
    # A new directory nobody declared.
    ({"codegrep/scan.cc": "\n"}, "codegrep/scan.cc: no library owns this directory"),
])
def test_includes_must_point_down_the_declared_layers(tmp_path, files, problem):
    # Unit tests link the whole core and may include anything.
    files = {**files, "base/text_test.cc": '#include "taskmill/mill/mill.h"\n'}
    result = check(tmp_path, files)
    if problem is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert problem in result.stderr


def test_a_cycle_in_the_declarations_is_refused(tmp_path):
    result = check(tmp_path, {"base/a.h": "\n"}, "base base/ mill\nmill mill/ base\n")
    assert result.returncode != 0
    assert "a cycle in the declared dependencies" in result.stderr
