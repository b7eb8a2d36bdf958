"""A model whose metadata is markup and script, and what the page shows of it, read the way a
screen reader reads the page: through the accessibility bus (AT-SPI), from outside.

    metadata_text.py write-model FILE.pt     the model (TorchScript, a pass-through)
    metadata_text.py reader SNAPSHOT.json    runs until stopped: keeps SNAPSHOT.json the
                                             page's accessible tree (role, name, text, value)
    metadata_text.py has SNAPSHOT.json ROLE TEXT   the snapshot has an object of ROLE whose name
                                             or text holds TEXT
    metadata_text.py check SNAPSHOT.json     the texts are the metadata's own, character for
                                             character, and nothing the markup asks for exists

The reader needs the session bus the browser uses (DBUS_SESSION_BUS_ADDRESS). The page's tree
hangs below the browser's GtkPlug, which GTK leaves out of the application's window list (it
expects the socket's side to hold it; JUCE's window has no accessibility on Linux), so the
reader finds the tree from the events the page's web process sends, walking up to the
document from any object that reported one.

Every script in the texts, if it ever ran, would retitle the document and ask the plug-in to
open the data folder, both visible from outside (the check and the test's xdg-open stand-in).
"""

import collections
import json
import os
import sys

# What each script in the metadata does if it ever runs.
PAYLOAD = ("document.title='PAYLOAD RAN';window.webkit.messageHandlers.aurivox.postMessage("
           "JSON.stringify({eventType:'Plugin::openResourcesDirectory',data:{}}))")

NAME = f'<img src=x onerror="{PAYLOAD}">Markup <script>{PAYLOAD}</script> model "><b>bold</b>'
DESCRIPTION = f'Described with <b>bold</b>, <script>{PAYLOAD}</script> and &lt;entities&gt; &amp; "><i>quotes</i>'
AUTHOR = f'<b>Mallory</b> "><img src=x onerror={PAYLOAD}>'
VERSION = "1.0<br>"
PARAMS = {
    "p1": {"name": "<b>Drive</b>", "description": f'<img src=x onerror="{PAYLOAD}"> drive'},
    "p2": {"name": f'"><script>{PAYLOAD}</script>', "description": "&lt;not&gt; an entity"},
    "p3": {"name": "<i>Mode</i>", "description": "<u>discrete</u>",
           "labels": ["<b>Soft</b>", f"<img src=x onerror={PAYLOAD}>", '"><i>Hard</i>']},
    "p4": {"name": "&lt;p4&gt;", "description": "</p><p>split"},
}
SHOWN_LABEL = PARAMS["p3"]["labels"][1]   # the default position, 1 of 3


def metadata_text():
    parameters = {}
    for pid, p in PARAMS.items():
        entry = {"name": p["name"], "description": p["description"], "default_value": 0.5}
        if "labels" in p:
            entry.update(n_values=len(p["labels"]), labels=p["labels"], default_value=1)
        parameters[pid] = entry
    return json.dumps({
        "name": NAME, "description": DESCRIPTION, "author": AUTHOR, "version": VERSION,
        "aurivox_parameters": parameters,
        "wet_default_value": 1.0, "dry_default_value": 0.0,
        "input_gain_default_value": 0.5, "output_gain_default_value": 0.5,
    })


def write_model(path):
    from typing import Optional

    import torch

    class MarkupMetadata(torch.nn.Module):
        def __init__(self, metadata: str):
            super().__init__()
            self.metadata = metadata

        @torch.jit.export
        def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
            return audio.clone()

        @torch.jit.export
        def reset(self) -> None:
            pass

        @torch.jit.export
        def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
            return 0

        @torch.jit.export
        def calc_buffering_delay_samples(self) -> int:
            return 0

        @torch.jit.export
        def calc_model_delay_samples(self) -> int:
            return 0

        @torch.jit.export
        def get_metadata_json(self) -> str:
            return self.metadata

    module = torch.jit.script(MarkupMetadata(metadata_text()))
    assert module.get_metadata_json() == metadata_text()
    torch.jit.save(module, path)


# --------------------------------------------------------------------------- the reader


def reader(snapshot_path):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    # Objects that reported something lately; the document is found from one of them once,
    # then kept (the panel's objects come and go, the document stays while the page does).
    recent = collections.deque(maxlen=50)
    found = []

    def on_event(event):
        if event.source is not None:
            recent.append(event.source)

    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:", "focus:", "document:"):
        listener.register(kind)

    def document_of(acc):
        for _ in range(80):
            if acc is None:
                return None
            if acc.get_role() == Atspi.Role.DOCUMENT_WEB:
                return acc
            acc = acc.get_parent()
        return None

    def node(acc, depth, out):
        role, name = acc.get_role_name(), acc.get_name() or ""
        interfaces = acc.get_interfaces()
        text = Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc)) if "Text" in interfaces else ""
        # A slider's spoken value (aria-valuetext) is the object attribute "valuetext".
        value = (acc.get_attributes() or {}).get("valuetext", "") if "Value" in interfaces else ""
        out.append({"depth": depth, "role": role, "name": name, "text": text, "value": value})
        for i in range(acc.get_child_count()):
            child = acc.get_child_at_index(i)
            if child is not None:
                node(child, depth + 1, out)

    def read():
        if not found:
            for source in reversed(list(recent)):
                try:
                    document = document_of(source)
                except Exception:
                    continue
                if document is not None:
                    found[:] = [document]
                    break
            else:
                return None
        try:
            found[0].clear_cache()
            out = []
            node(found[0], 0, out)
            return out
        except Exception:
            # Gone (a reloaded page has a new document) or changing under the walk: found
            # again from the next events.
            found.clear()
            raise

    def snapshot():
        try:
            out = read()
            if out is not None:
                temporary = snapshot_path + ".tmp"
                with open(temporary, "w", encoding="utf-8") as f:
                    json.dump(out, f, ensure_ascii=False, indent=0)
                os.replace(temporary, snapshot_path)
        except Exception as e:
            # The tree changes while it is read (objects go away); the next round reads it again.
            print(f"reader: {e}", file=sys.stderr, flush=True)
        return True

    GLib.timeout_add(500, snapshot)
    GLib.MainLoop().run()


# --------------------------------------------------------------------------- the check


failures = 0


def check(ok, what, detail=""):
    global failures
    print(("PASS: " if ok else "FAIL: ") + what + (f" ({detail})" if detail else ""), flush=True)
    if not ok:
        failures += 1


def check_snapshot(path):
    nodes = json.load(open(path, encoding="utf-8"))
    texts = [n["text"] for n in nodes]
    document = nodes[0]
    fold = str.casefold   # control names are drawn in capitals (CSS), which the text reports

    def shown(text, folded=False):
        return any((fold(t) == fold(text)) if folded else (t == text) for t in texts)

    check(document["role"] == "document web" and document["name"] == "Aurivox FX",
          "the document keeps its title (no script retitled it)", document["name"])

    headings = [n["text"] for n in nodes if n["role"] == "heading"]
    check(NAME in headings, "the model's name is the heading, character for character", f"headings {headings}")
    check(shown(DESCRIPTION), "the description is shown as it is written")
    check(shown(f"by {AUTHOR} · v{VERSION}"), "the author and version are shown as they are written")

    selectors = [n["name"] for n in nodes if n["role"] == "combo box"]
    check(f"Model: {NAME}. Choose model" in selectors, "the model selector is named by it, as written", str(selectors))

    sliders = {n["name"].casefold(): n for n in nodes if n["role"] == "slider"}
    for pid, p in PARAMS.items():
        check(shown(p["name"], folded=True), f"{pid}'s name is shown as it is written", p["name"])
        check(fold(p["name"]) in sliders, f"{pid}'s control is named by it", f"sliders {sorted(sliders)}")
        check(shown(p["description"]), f"{pid}'s description is shown as it is written", p["description"])
    # The label drawn under the knob is hidden from the accessible tree; the slider speaks it.
    mode = sliders.get(fold(PARAMS["p3"]["name"]), {})
    check(mode.get("value") == SHOWN_LABEL, "the discrete control's position label is as written",
          mode.get("value", "no such slider"))

    # Markup that had become elements: images, and text split out of the strings it stood in.
    images = [n for n in nodes if n["role"] in ("image", "image map")]
    check(not images, "no image was made from the markup", str(images))
    split = [t for t in texts if t.strip() in ("bold", "Drive", "Mode", "Soft", "Hard", "quotes", "split", "<p4>")]
    check(not split, "no text of the markup stands apart from its string", str(split))
    print(f"{len(nodes)} accessible objects read", flush=True)
    return 1 if failures else 0


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "write-model":
        write_model(path)
        return 0
    if command == "reader":
        reader(path)
        return 0
    if command == "check":
        return check_snapshot(path)
    if command == "has":
        try:
            nodes = json.load(open(path, encoding="utf-8"))
        except (OSError, ValueError):
            return 1
        role, text = sys.argv[3], sys.argv[4]
        return 0 if any(n["role"] == role and (text in n["name"] or text in n["text"]) for n in nodes) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
