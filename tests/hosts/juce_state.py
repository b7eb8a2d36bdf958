"""Saved plug-in states in the forms JUCE's hosts read them.

    juce_state.py lv2-preset STATE.bin PLUGIN_URI DIR
        DIR/state.ttl: an LV2 preset holding the state as JUCE's LV2 wrapper stores it
        (`<PLUGIN_URI>:StateString`), for `jalv -l DIR`
    juce_state.py standalone-settings STATE.bin SETTINGS_FILE FRAMES
        the Standalone's settings file: the JACK device ("system" ports, 48 kHz, FRAMES per
        block, two channels each way), input not muted, and the plug-in state it restores at start
    juce_state.py standalone-state SETTINGS_FILE
        prints the plug-in state XML that the Standalone saved in its settings file

STATE.bin is what the processor's getStateInformation wrote (aurivox-render --save-state).
Both places hold it in JUCE's own MemoryBlock text encoding, which is not standard base64:
"<size>.<chars>", six bits per character taken from the least significant end of the bytes
read as one little-endian number, with the alphabet below.
"""

import sys
from xml.sax.saxutils import quoteattr

JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(data: bytes) -> str:
    number = int.from_bytes(data, "little")
    chars = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(JUCE_BASE64[(number >> (6 * i)) & 63] for i in range(chars))


def lv2_preset(state: bytes, uri: str, directory: str) -> None:
    with open(f"{directory}/state.ttl", "w") as out:
        out.write(
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
            "<>\n"
            "\ta pset:Preset ;\n"
            f"\tlv2:appliesTo <{uri}> ;\n"
            "\tstate:state [\n"
            f"\t\t<{uri}:StateString> \"{juce_base64(state)}\"\n"
            "\t] .\n")


def standalone_settings(state: bytes, path: str, frames: str) -> None:
    device = ('<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" '
              f'audioDeviceRate="48000" audioDeviceBufferSize="{int(frames)}" audioDeviceInChans="11" audioDeviceOutChans="11"/>')
    with open(path, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n'
                  f'  <VALUE name="audioSetup">\n    {device}\n  </VALUE>\n'
                  '  <VALUE name="shouldMuteInput" val="0"/>\n'
                  f'  <VALUE name="filterState" val={quoteattr(juce_base64(state))}/>\n'
                  '</PROPERTIES>\n')


def juce_base64_decode(text: str) -> bytes:
    size, _, chars = text.partition(".")
    number = 0
    for i, char in enumerate(chars):
        number |= JUCE_BASE64.index(char) << (6 * i)
    return (number & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def saved_standalone_state(path: str) -> str:
    import xml.etree.ElementTree as ElementTree
    for value in ElementTree.parse(path).getroot().iter("VALUE"):
        if value.get("name") == "filterState":
            blob = juce_base64_decode(value.get("val", ""))
            # The processor's blob: "VC2!", a 32-bit length, the XML text, a terminating zero.
            length = int.from_bytes(blob[4:8], "little")
            return blob[8:8 + length].decode("utf-8")
    raise SystemExit(f"{path}: no filterState")


def main() -> int:
    command, state_path, *rest = sys.argv[1:]
    if command == "standalone-state":
        print(saved_standalone_state(state_path))
        return 0
    with open(state_path, "rb") as f:
        state = f.read()
    if command == "lv2-preset":
        lv2_preset(state, rest[0], rest[1])
    elif command == "standalone-settings":
        standalone_settings(state, rest[0], rest[1])
    else:
        raise SystemExit(f"unknown command {command}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
