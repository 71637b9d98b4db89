#!/usr/bin/env python3
"""Fetch whisper checkpoints from the model hub by name and convert them.

Each model is downloaded with the model hub's own client into its cache
(so a second run downloads nothing), converted into --models-dir as
ggml-<name>.bin, and copied into --install-dir, the app's models folder.
A converted file records the checkpoint's revision beside it and is redone
only when that changes. The install folder's ".fetched" lists what this
tool put there: once every model is in place, the ones no longer asked
for are removed; files placed there by hand are never touched. Nothing half-written is left behind: every file is
written under a temporary name and renamed into place.

Exit status 0 when every model is in place, 1 otherwise (with one message
per model that could not be had).
"""

import argparse
import os
import shutil
import sys

from convert_whisper_hf import ConversionError, convert

CHECKPOINT_FILES = ["config.json", "model.safetensors", "vocab.json", "added_tokens.json"]


def ggml_name(repo):
    """openai/whisper-base.en -> ggml-base.en.bin"""
    base = os.path.basename(os.path.normpath(repo))
    if base.startswith("whisper-"):
        base = base[len("whisper-"):]
    return f"ggml-{base}.bin"


def download(repo):
    """(folder, revision) of the checkpoint: a folder of one's own as it is,
    a model hub name from the client's cache."""
    if os.path.isdir(repo):
        folder = os.path.abspath(repo)
        revision = None
    else:
        from huggingface_hub import snapshot_download
        folder = snapshot_download(repo_id=repo, allow_patterns=CHECKPOINT_FILES)
        revision = os.path.basename(os.path.normpath(folder))
    missing = [f for f in CHECKPOINT_FILES if not os.path.isfile(os.path.join(folder, f))]
    if missing:
        raise ConversionError(f"{folder} has no {', '.join(missing)}")
    if revision is None:
        st = os.stat(os.path.join(folder, "model.safetensors"))
        revision = f"local-{st.st_size}-{st.st_mtime_ns}"
    return folder, revision


def copy_into(src, folder):
    os.makedirs(folder, exist_ok=True)
    dst = os.path.join(folder, os.path.basename(src))
    if os.path.isfile(dst) and os.path.getsize(dst) == os.path.getsize(src) and \
            os.path.getmtime(dst) >= os.path.getmtime(src):
        return dst
    tmp = f"{dst}.{os.getpid()}.tmp"
    try:
        shutil.copyfile(src, tmp)
        os.replace(tmp, dst)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return dst


def fetch_one(repo, models_dir, install_dir):
    out = os.path.join(models_dir, ggml_name(repo))
    stamp = out + ".source"
    folder, revision = download(repo)
    source = f"{repo}@{revision}\n"
    try:
        with open(stamp, encoding="utf-8") as f:
            current = f.read() == source and os.path.isfile(out)
    except OSError:
        current = False
    if not current:
        convert(folder, out)
        with open(stamp + ".tmp", "w", encoding="utf-8") as f:
            f.write(source)
        os.replace(stamp + ".tmp", stamp)
        print(f"converted {repo} ({revision[:12]}) into {out}", flush=True)
    if install_dir:
        copy_into(out, install_dir)
    return out


def tidy_install_dir(install_dir, chosen, all_fetched):
    """Removes the models fetched earlier and not chosen now, but only after a
    run that fetched every chosen one: a failed fetch leaves them working."""
    listing = os.path.join(install_dir, ".fetched")
    try:
        with open(listing, encoding="utf-8") as f:
            earlier = [line.strip() for line in f if line.strip()]
    except OSError:
        earlier = []
    keep = list(chosen)
    for name in earlier:
        if name in keep:
            continue
        if all_fetched:
            try:
                os.unlink(os.path.join(install_dir, name))
            except FileNotFoundError:
                pass
        else:
            keep.append(name)
    present = [n for n in keep if os.path.isfile(os.path.join(install_dir, n))]
    with open(listing + ".tmp", "w", encoding="utf-8") as f:
        f.write("".join(n + "\n" for n in present))
    os.replace(listing + ".tmp", listing)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("repos", nargs="+",
                    help="model hub names (for example openai/whisper-base.en) or checkpoint folders")
    ap.add_argument("--models-dir", required=True, help="where the converted ggml files are kept")
    ap.add_argument("--install-dir", help="the app's models folder to copy them into")
    args = ap.parse_args()
    os.makedirs(args.models_dir, exist_ok=True)

    failed = 0
    for repo in args.repos:
        try:
            fetch_one(repo, args.models_dir, args.install_dir)
        except ConversionError as e:
            print(f"fetch_models: {repo}: the checkpoint cannot be converted: {e}", file=sys.stderr)
            failed += 1
        except Exception as e:  # the client's network and access errors
            reason = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
            print(f"fetch_models: could not download {repo} from the model hub: {reason}", file=sys.stderr)
            failed += 1
    if args.install_dir:
        os.makedirs(args.install_dir, exist_ok=True)
        tidy_install_dir(args.install_dir, [ggml_name(r) for r in args.repos], failed == 0)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
