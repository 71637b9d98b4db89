#!/usr/bin/env python3
"""Fetch model hub checkpoints by name and convert them for the app.

Each choice is ROLE=MODEL: main and live are whisper models, converted into
--models-dir as ggml-<name>.bin; ai is a language model, converted into
<name>.gguf. MODEL is a model hub name, a checkpoint folder, or "none". A
download goes through the model hub's own client into its cache (so a second
run downloads nothing); the converted file records the checkpoint's revision
beside it and is redone only when that changes (for a folder: when any of its
checkpoint files does). Converted files are copied into --install-dir, the
app's models folder, whose roles.json names the file of each role and whose
".fetched" lists what this tool put there: once every model is in place, the
ones no longer asked for are removed; files placed there by hand are never
touched. Every file is written under a temporary name and renamed into place;
temporary files a run left behind when it was stopped are removed by the next.

Exit status 0 when every model is in place, 1 otherwise (with one message
per model that could not be had).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import stat
import sys

from convert_whisper_hf import ConversionError, convert as convert_whisper, load_json, written_in_place

ROLES = {"main": "whisper", "live": "whisper", "ai": "llm"}
CHECKPOINT_FILES = {
    "whisper": ["config.json", "model.safetensors", "vocab.json", "added_tokens.json"],
    "llm": ["config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"],
}
OPTIONAL_FILES = {"whisper": [], "llm": ["generation_config.json", "special_tokens_map.json"]}
ROLES_FILE = "roles.json"
LISTING = ".fetched"
# The temporary names of this tool and the converters: <file>.<pid>.tmp
TEMP_NAME = re.compile(r"^(ggml-.+\.bin|.+\.gguf)(\.source)?\.(\d+)\.tmp$|^(\.fetched|roles\.json)\.(\d+)\.tmp$")

HAND_PLACED = {
    "whisper": """\
The whisper models could not all be fetched (see above). To use whisper
without the model hub, put a ggml whisper model (a file named ggml-*.bin,
for example ggml-base.en.bin) into
  {install}
by hand; the largest one there decodes finals, the smallest runs live.
Until a model is there the app uses the system speech engine (tolvan-asr).""",
    "llm": """\
The language model could not be fetched (see above). To have Auto AI answer
on this computer without the model hub, put a GGUF language model (a file
named *.gguf, for example SmolLM2-360M-Instruct.gguf) into
  {install}
by hand. Until one is there Auto AI answers only through a provider's API key.""",
}


class DownloadError(Exception):
    pass


def installed_name(kind, repo):
    """openai/whisper-base.en -> ggml-base.en.bin; HuggingFaceTB/SmolLM2-360M-Instruct -> SmolLM2-360M-Instruct.gguf"""
    base = os.path.basename(os.path.normpath(repo))
    if base in ("", ".", "..", "/"):
        raise ConversionError(f"{repo!r} names no model")
    if kind == "llm":
        return f"{base}.gguf"
    if base.startswith("whisper-"):
        base = base[len("whisper-"):]
    return f"ggml-{base}.bin"


def source_of(repo):
    """What a choice names: a folder by its absolute path, a model hub name as it is."""
    return os.path.abspath(repo) if os.path.isdir(repo) else repo


def write_atomically(path, text):
    with written_in_place(path) as tmp, open(tmp, "w", encoding="utf-8") as f:
        f.write(text)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def clear_stale_temp_files(folder):
    """Removes the temporary files of a run of this tool that is no longer running."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        m = TEMP_NAME.match(name)
        if not m:
            continue
        pid = int(m.group(3) or m.group(5))
        path = os.path.join(folder, name)
        if pid == os.getpid() or pid_alive(pid):
            continue
        try:
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.unlink(path)
        except FileNotFoundError:
            pass


def folder_revision(folder, files):
    """Changes whenever any checkpoint file of the folder is written, replaced or touched."""
    h = hashlib.sha256()
    for name in files:
        try:
            st = os.stat(os.path.join(folder, name))
        except FileNotFoundError:
            continue
        h.update(f"{name} {st.st_size} {st.st_mtime_ns} {st.st_ctime_ns} {st.st_ino}\n".encode())
    return "local-" + h.hexdigest()[:16]


def download(kind, repo):
    """(folder, revision) of the checkpoint: a folder of one's own as it is,
    a model hub name from the client's cache."""
    required, optional = CHECKPOINT_FILES[kind], OPTIONAL_FILES[kind]
    if os.path.isdir(repo):
        folder = os.path.abspath(repo)
        revision = folder_revision(folder, required + optional)
    else:
        try:
            from huggingface_hub import snapshot_download
            folder = snapshot_download(repo_id=repo, allow_patterns=required + optional)
        except Exception as e:  # the client's network and access errors
            reason = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
            raise DownloadError(reason) from e
        revision = os.path.basename(os.path.normpath(folder))
    missing = [f for f in required if not os.path.isfile(os.path.join(folder, f))]
    if missing:
        raise ConversionError(f"{folder} has no {', '.join(missing)}")
    return folder, revision


def converter(kind):
    if kind == "whisper":
        return convert_whisper
    from convert_llm_hf import convert  # needs PyPI's gguf, only for a language model
    return convert


def copy_into(src, folder):
    os.makedirs(folder, exist_ok=True)
    dst = os.path.join(folder, os.path.basename(src))
    if os.path.isfile(dst) and os.path.getsize(dst) == os.path.getsize(src) and \
            os.path.getmtime(dst) >= os.path.getmtime(src):
        return dst
    with written_in_place(dst) as tmp:
        shutil.copyfile(src, tmp)
    return dst


def fetch_one(kind, repo, models_dir, install_dir):
    out = os.path.join(models_dir, installed_name(kind, repo))
    stamp = out + ".source"
    folder, revision = download(kind, repo)
    source = f"{repo}@{revision}\n"
    try:
        with open(stamp, encoding="utf-8") as f:
            current = f.read(4096) == source and os.path.isfile(out)
    except (OSError, ValueError):
        current = False
    if not current:
        converter(kind)(folder, out)
        write_atomically(stamp, source)
        print(f"converted {repo} ({revision[:12]}) into {out}", flush=True)
    if install_dir:
        copy_into(out, install_dir)
    return out


def read_listing(install_dir):
    try:
        with open(os.path.join(install_dir, LISTING), encoding="utf-8") as f:
            names = [line.strip() for line in f]
    except (OSError, ValueError):
        return []
    # Only names inside the folder: the listing is never a way to remove files elsewhere.
    return [n for n in names if n and n == os.path.basename(n) and n not in (".", "..")]


def earlier_roles(install_dir):
    try:
        roles = load_json(install_dir, ROLES_FILE, limit=4096)
    except ConversionError:
        return {}
    return {r: n for r, n in roles.items() if r in ROLES and isinstance(n, str) and n == os.path.basename(n)}


def tidy_install_dir(install_dir, chosen, all_fetched):
    """Removes the models fetched earlier and not chosen now, but only after a
    run that fetched every chosen one: a failed fetch leaves them working."""
    keep = list(chosen)
    for name in read_listing(install_dir):
        if name in keep:
            continue
        if all_fetched:
            remove(os.path.join(install_dir, name))
        else:
            keep.append(name)
    present = [n for n in keep if os.path.isfile(os.path.join(install_dir, n))]
    write_atomically(os.path.join(install_dir, LISTING), "".join(n + "\n" for n in present))


def record_roles(install_dir, fetched, failed_roles):
    """roles.json: each role's file; a role whose fetch failed keeps the file it had, while that is there."""
    roles = dict(fetched)
    for role, name in earlier_roles(install_dir).items():
        if role in failed_roles and os.path.isfile(os.path.join(install_dir, name)):
            roles[role] = name
    ordered = {r: roles[r] for r in ROLES if r in roles}
    write_atomically(os.path.join(install_dir, ROLES_FILE), json.dumps(ordered) + "\n")


def parse_choices(args):
    """[(role, kind, model)] of ROLE=MODEL arguments, without the roles chosen as "none"."""
    choices = []
    for arg in args:
        role, sep, model = arg.partition("=")
        if not sep or role not in ROLES:
            sys.exit(f"fetch_models: {arg!r} is not ROLE=MODEL with ROLE one of {', '.join(ROLES)}")
        if any(r == role for r, _, _ in choices):
            sys.exit(f"fetch_models: {role} is chosen twice")
        if model and model != "none":
            choices.append((role, ROLES[role], model))
    return choices


def name_clashes(choices):
    """Messages for two different models that would be installed under one file name."""
    seen, clashes = {}, []
    for role, kind, model in choices:
        try:
            name = installed_name(kind, model)
        except ConversionError:
            continue
        if name in seen and source_of(seen[name][1]) != source_of(model):
            other, other_model = seen[name]
            clashes.append(f"fetch_models: {other} ({other_model}) and {role} ({model}) would both be installed "
                           f"as {name}; choose one of them, or give a checkpoint folder another name")
        seen.setdefault(name, (role, model))
    return clashes


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("choices", nargs="+", metavar="ROLE=MODEL",
                    help="main=, live= (whisper) or ai= (language model): a model hub name "
                         "(for example main=openai/whisper-base.en), a checkpoint folder, or none")
    ap.add_argument("--models-dir", required=True, help="where the converted files are kept")
    ap.add_argument("--install-dir", help="the app's models folder to copy them into")
    args = ap.parse_args()
    choices = parse_choices(args.choices)
    clashes = name_clashes(choices)
    if clashes:
        print("\n".join(clashes), file=sys.stderr)
        return 1
    os.makedirs(args.models_dir, exist_ok=True)
    for folder in (args.models_dir, args.install_dir):
        if folder:
            clear_stale_temp_files(folder)

    fetched, failed = {}, {}
    for role, kind, model in choices:
        try:
            fetched[role] = os.path.basename(fetch_one(kind, model, args.models_dir, args.install_dir))
            continue
        except DownloadError as e:
            print(f"fetch_models: could not download {model} from the model hub: {e}", file=sys.stderr)
        except ConversionError as e:
            print(f"fetch_models: {model}: the checkpoint cannot be converted: {e}", file=sys.stderr)
        except OSError as e:
            print(f"fetch_models: {model}: could not write {e.filename or 'the model'}: {e.strerror}",
                  file=sys.stderr)
        except Exception as e:  # a fault of the converter on this checkpoint
            print(f"fetch_models: {model}: the checkpoint cannot be converted: {type(e).__name__}: {e}",
                  file=sys.stderr)
        failed[role] = kind
    if args.install_dir:
        os.makedirs(args.install_dir, exist_ok=True)
        tidy_install_dir(args.install_dir, list(fetched.values()), not failed)
        record_roles(args.install_dir, fetched, failed)
    for kind in sorted(set(failed.values()), reverse=True):
        print(HAND_PLACED[kind].format(install=args.install_dir or args.models_dir), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
