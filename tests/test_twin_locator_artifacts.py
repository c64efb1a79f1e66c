"""Project root, bindings root and the twin files of one model."""


import pytest

from support.locator_trees import AMD, ENV, INTEL, artifact_dir, clear_memos, isolate, touch
from twx_api import _twin_locator as loc

BINDINGS = "digital_twin_libs_bindings"


@pytest.fixture
def site(monkeypatch, tmp_path):
    """Isolated package location; Intel-first targets whatever this machine is."""
    root = isolate(monkeypatch, tmp_path, loc)
    monkeypatch.setattr(loc, "platform_artifact_targets", lambda: [INTEL, AMD])
    yield root
    # nothing found under tmp may stay memoised for later tests
    clear_memos(loc)


# ----------------------------------------------------------- project root


def test_project_root_candidates(site, tmp_path, monkeypatch):
    pkg, above = site.resolve(), site.parent.resolve()
    assert loc._candidate_project_roots() == [pkg, above]
    monkeypatch.setenv(ENV, "")
    assert loc._candidate_project_roots() == [pkg, above]
    monkeypatch.setenv(ENV, str(above / "x" / ".." ))  # resolves onto a later candidate
    assert loc._candidate_project_roots() == [above, pkg]
    link = tmp_path / "link"
    link.symlink_to(site, target_is_directory=True)
    monkeypatch.setenv(ENV, str(link))  # a link is followed, so the package's parent comes once
    assert loc._candidate_project_roots() == [pkg, above]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(ENV, "missing")
    assert loc._candidate_project_roots() == [tmp_path.resolve() / "missing", pkg, above]


def test_project_root_choice(site, tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError) as info:
        loc._get_project_root()
    assert info.value.args == (
        "Could not find a project root with data/assets. Set TWX_API_VIRTUAL_ASSETS_ROOT or pass library_path "
        f"explicitly. Searched: {site.resolve()}, {site.parent.resolve()}",)
    (site.parent / "data" / "assets").mkdir(parents=True)
    assert loc._get_project_root() == site.parent.resolve()
    (site / "data" / "assets").mkdir(parents=True)
    assert loc._get_project_root() == site.resolve()
    env_root = tmp_path / "ext"
    (env_root / "data" / "assets").mkdir(parents=True)
    monkeypatch.setenv(ENV, str(env_root))
    assert loc._get_project_root() == env_root.resolve()


# --------------------------------------------------------- bindings roots


def test_bindings_directories_under_a_base(tmp_path):
    for name in ["1.9", "1.10", "2"]:
        (tmp_path / f"{BINDINGS}_{name}").mkdir()
    touch(tmp_path / f"{BINDINGS}_3")  # a file, not a directory
    assert loc._bindings_roots_under(tmp_path) == [
        tmp_path / BINDINGS, tmp_path / f"{BINDINGS}_1.10", tmp_path / f"{BINDINGS}_1.9", tmp_path / f"{BINDINGS}_2"]
    missing = tmp_path / "missing"
    assert loc._bindings_roots_under(missing) == [missing / BINDINGS]


def test_bindings_root_candidates_order(site, tmp_path, monkeypatch):
    explicit = tmp_path / "explicit"
    (explicit / "assets" / "actuators" / f"{BINDINGS}_1").mkdir(parents=True)
    monkeypatch.setenv(ENV, str(tmp_path / "env"))
    got = loc._candidate_bindings_roots(str(explicit))
    assert got[:7] == [
        explicit, explicit / BINDINGS,
        explicit / "assets/actuators" / BINDINGS, explicit / "assets/actuators" / f"{BINDINGS}_1",
        explicit / "data/assets/actuators" / BINDINGS, explicit / "actuators" / BINDINGS,
        tmp_path / "env",
    ]
    assert got[11] == site.resolve() and got[-1] == site.parent / "actuators" / BINDINGS
    assert len(got) == len(set(got)) == 21  # the env root is also a project-root candidate: kept once


def test_bindings_root_choice(site, tmp_path, monkeypatch):
    explicit = tmp_path / "explicit"
    with pytest.raises(FileNotFoundError) as info:
        loc.find_dtwin_bindings_root(explicit)
    text = info.value.args[0]
    assert text.startswith(
        "Could not find DTwin bindings. Set TWX_API_VIRTUAL_ASSETS_ROOT, pass a bindings root, or keep artifacts "
        "under assets/actuators/digital_twin_libs_bindings_<version>. Searched: ")
    assert f"{explicit}, {explicit / BINDINGS}, " in text and str(site.parent / "actuators" / BINDINGS) in text

    packaged = artifact_dir(site / "data" / "assets" / "actuators" / f"{BINDINGS}_1.9")
    assert loc.find_dtwin_bindings_root(explicit) == packaged  # a missing explicit root just continues
    newer = artifact_dir(site / "data" / "assets" / "actuators" / f"{BINDINGS}_1.10")
    assert loc.find_dtwin_bindings_root() == newer  # text order: 1.10 before 1.9
    plain = artifact_dir(site / "data" / "assets" / "actuators" / BINDINGS)
    assert loc.find_dtwin_bindings_root() == plain
    artifact_dir(explicit / BINDINGS)
    assert loc.find_dtwin_bindings_root(str(explicit)) == loc.find_dtwin_bindings_root(explicit) == explicit / BINDINGS
    artifact_dir(explicit)
    assert loc.find_dtwin_bindings_root(explicit) == explicit  # the root itself comes first
    monkeypatch.chdir(explicit)
    assert loc.find_dtwin_bindings_root("") == explicit


@pytest.mark.parametrize(
    "files, qualifies",
    [
        (["bindings_x.py", "lib/"], True),
        (["bindings_x.py", "libfoo"], True),
        (["bindings_x.py"], False),
        (["libYL50_5_Intel_x8664Linux64.so", "bindings_x.txt"], False),
    ],
)
def test_bindings_root_needs_bindings_and_a_library(tmp_path, site, files, qualifies):
    root = tmp_path / "r"
    for name in files:
        (root / name).mkdir(parents=True) if name.endswith("/") else touch(root / name)
    if qualifies:
        assert loc.find_dtwin_bindings_root(root) == root
    else:
        with pytest.raises(FileNotFoundError):
            loc.find_dtwin_bindings_root(root)


# ----------------------------------------------------------- one model


def test_resolve_second_target_and_library_order(tmp_path, site):
    root = artifact_dir(tmp_path / "r", targets=(AMD,))
    assert loc.resolve_dtwin_artifacts("YL50_5", root) == loc.DTwinPaths(
        library=root / f"libYL50_5_{AMD}.so", py_bindings=root / f"bindings_YL50_5_{AMD}.py")
    artifact_dir(root, targets=(INTEL,), ext="so.1")
    touch(root / f"libYL50_5_{INTEL}.dll")
    paths = loc.resolve_dtwin_artifacts(model_name="YL50_5", bindings_root=str(root))
    assert paths.library == root / f"libYL50_5_{INTEL}.dll" and paths.py_bindings.name == f"bindings_YL50_5_{INTEL}.py"
    (root / f"libYL50_5_{INTEL}.dll").unlink()
    assert loc.resolve_dtwin_artifacts("YL50_5", root).library == root / f"libYL50_5_{INTEL}.so.1"


@pytest.mark.parametrize(
    "model, bindings, libraries, available",
    [
        ("YL50_5", True, False, [f"bindings_YL50_5_{INTEL}.py"]),
        ("YL50_5", False, True, []),
        ("YL50", True, True, [f"bindings_YL50_5_{INTEL}.py"]),
        ("YL*", True, True, []),  # a wildcard in a name matches only itself
        ("YL50_[5]", True, True, []),
    ],
)
def test_resolve_reports_what_was_tried(tmp_path, site, model, bindings, libraries, available):
    root = artifact_dir(tmp_path / "r", bindings=bindings, libraries=libraries)
    if not bindings:
        touch(root / "bindings_other_x.py")
    if not libraries:
        touch(root / "libother_x.so")
    with pytest.raises(FileNotFoundError) as info:
        loc.resolve_dtwin_artifacts(model, root)
    assert info.value.args == (
        f"No DTwin artifacts found for {model!r} on this platform. Tried targets: "
        f"['{model}_{INTEL}', '{model}_{AMD}']. Available bindings for this model: {available}",)


def test_resolve_wildcard_name_finds_its_own_files(tmp_path, site):
    root = artifact_dir(tmp_path / "r", models=("M[1]",))
    artifact_dir(root, models=("M1",))
    assert loc.resolve_dtwin_artifacts("M[1]", root).library == root / f"libM[1]_{INTEL}.so"


@pytest.mark.parametrize("name", ["../YL50_5", "sub/YL50_5", "", ".", "..", "a\\b", "a\0b"])
def test_resolve_refuses_names_that_leave_the_root(tmp_path, site, name):
    root = artifact_dir(tmp_path / "r")
    artifact_dir(root / "sub")
    with pytest.raises(ValueError, match="^Invalid model name .*: expected a single file-name component$"):
        loc.resolve_dtwin_artifacts(name, root)


def test_resolve_argument_errors(site, monkeypatch):
    class StrSub(str):
        pass

    for bad, type_name in [(None, "NoneType"), (5, "int"), (StrSub("YL50_5"), "StrSub")]:
        with pytest.raises(TypeError, match=rf"^Argument 'model_name' has incorrect type \(expected str, got {type_name}\)"):
            loc.resolve_dtwin_artifacts(bad)  # no bindings root exists either
    with pytest.raises(TypeError):
        loc.resolve_dtwin_artifacts("YL50_5", None, None)


def test_unsupported_platform_after_root_search(tmp_path, site, monkeypatch):
    def unsupported():
        raise RuntimeError("Unsupported platform: X / y")

    monkeypatch.setattr(loc, "platform_artifact_targets", unsupported)
    with pytest.raises(FileNotFoundError):
        loc.resolve_dtwin_artifacts("YL50_5", tmp_path / "none")
    with pytest.raises(RuntimeError):
        loc.resolve_dtwin_artifacts("YL50_5", artifact_dir(tmp_path / "r"))


# -------------------------------------------------------------- listing


@pytest.mark.parametrize(
    "names, expected",
    [
        (["libYL50_5_Intel_x8664Linux64.so"], ["YL50_5"]),
        (["libYL50_5_Apple_ARM64.dylib", "libZQ20_ARMCompatible_ARM64bitLP64.dll"], ["YL50_5", "ZQ20"]),
        (["libyl50_Intel_x.so", "libYL50_5_Intel_x8664Linux64.so.1", "libYL50_Other_x.so"], []),
        (["libYL50_AMD_X_Intel_Y.so"], ["YL50"]),
        (["libZQ80_AMD_a.so", "libYL50_Intel_a.so", "libYL50_AMD_b.dll", "libYL50_Intel_dir.so/"], ["YL50", "ZQ80"]),
    ],
)
def test_listing(tmp_path, site, names, expected):
    root = tmp_path / "r"
    touch(root / "bindings_YL60_Intel_x8664Linux64.py")
    touch(root / "libbare")
    for name in names:
        (root / name).mkdir(parents=True) if name.endswith("/") else touch(root / name)
    assert loc.list_available_dtwin_artifacts(root) == expected


def test_only_the_first_bindings_root_is_seen(tmp_path, site, monkeypatch):
    first = artifact_dir(tmp_path / "first", models=("A1",))
    artifact_dir(site / "data" / "assets" / "actuators" / BINDINGS, models=("B2",))
    monkeypatch.setenv(ENV, str(first))
    assert loc.list_available_dtwin_artifacts() == ["A1"]
    with pytest.raises(FileNotFoundError, match="^No DTwin artifacts found for 'B2'"):
        loc.resolve_dtwin_artifacts("B2")
    monkeypatch.delenv(ENV)
    assert loc.list_available_dtwin_artifacts() == ["B2"]
    assert loc.list_available_actuators() == ["B2"]  # the artifact road of the catalogue listing
