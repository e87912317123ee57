"""Browses DNS-SD services with python3-zeroconf, as a network browser of a
lab would, and prints one JSON line per event until its standard input
closes:

    {"event": "found", "type": "_lxi._tcp", "name": "Lab", "port": 5025,
     "txt": ["txtvers=1", ...], "addresses": ["10.77.0.1"]}
    {"event": "gone", "type": "_lxi._tcp", "name": "Lab"}

"found" comes again when a service changes. The TXT strings are in the
order they came. Usage: mdns_browser.py TYPE...   (e.g. _lxi._tcp)"""

import json
import queue
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

# Milliseconds a resolution may take.
RESOLVE_MS = 5000


def txt_strings(data):
    """The strings of a TXT record's data, in order."""
    strings = []
    while data:
        length = data[0]
        strings.append(data[1:1 + length].decode(errors="replace"))
        data = data[1 + length:]
    return [s for s in strings if s]


def main(types):
    events = queue.Queue()
    zeroconf = Zeroconf(ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        events.put((state_change, service_type, name))

    # The end of standard input ends the browser.
    threading.Thread(target=lambda: (sys.stdin.read(), events.put(None)), daemon=True).start()
    browsers = [ServiceBrowser(zeroconf, full + ".local.", handlers=[changed]) for full in types]
    print(json.dumps({"event": "browsing", "types": types}), flush=True)
    try:
        while True:
            event = events.get()
            if event is None:
                break
            state_change, service_type, name = event
            short_type = service_type[:-len(".local.")]
            instance = name[:-len(service_type) - 1]
            if state_change is ServiceStateChange.Removed:
                print(json.dumps({"event": "gone", "type": short_type, "name": instance}), flush=True)
                continue
            info = zeroconf.get_service_info(service_type, name, timeout=RESOLVE_MS)
            if info is None:
                print(json.dumps({"event": "unresolved", "type": short_type, "name": instance}), flush=True)
                continue
            print(json.dumps({"event": "found", "type": short_type, "name": instance, "port": info.port,
                              "txt": txt_strings(info.text or b""),
                              "addresses": info.parsed_addresses()}), flush=True)
    finally:
        for browser in browsers:
            browser.cancel()
        zeroconf.close()


if __name__ == "__main__":
    main(sys.argv[1:])
