#!/usr/bin/env python3
"""Reference for the export benchmark: the ledger as a user might script it with json and
XlsxWriter, fetching the same six answers from the platform simulator.

usage: export_ref.py SIM_HOST:PORT PROJECT TOKEN OUT.xlsx COLUMN...
"""
import json
import sys
import urllib.parse
import urllib.request

import xlsxwriter


def search(base, project, token, collection, query):
    url = "http://%s/core/%s?query=%s" % (base, collection,
                                          urllib.parse.quote(json.dumps(query)))
    req = urllib.request.Request(url, headers={
        "x-request-project": project, "Authorization": "Bearer " + token,
        "Accept": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read())


def main():
    base, project, token, out = sys.argv[1:5]
    header = sys.argv[5:]
    nodes = {"model": 1, "parent": 1, "name": 1, "custom": 1}
    well = search(base, project, token, "model",
                  {"filter": {"name": "采油井"}, "project": {"custom": 1, "device": 1}})[0]
    rec = well.get("custom", {}).get("schema", {}).get("properties", {}).get("record", {})
    titles = dict(zip(rec.get("enum1", []), rec.get("enum_title1", [])))
    lever = search(base, project, token, "model",
                   {"filter": {"name": "杠点"}, "project": {"custom": 1, "device": 1}})[0]
    levers = search(base, project, token, "node",
                    {"filter": {"model": lever["id"]}, "project": nodes})
    wells = search(base, project, token, "node",
                   {"filter": {"parent": {"$in": [g["id"] for g in levers]}}, "project": nodes})
    devices = search(base, project, token, "node",
                     {"filter": {"parent": {"$in": [w["id"] for w in wells]}}, "project": nodes})
    models = search(base, project, token, "model",
                    {"filter": {"name": {"$in": header}}, "project": {"id": 1, "name": 1}})
    names = {m["id"]: m["name"] for m in models}

    lever_ids = {g["id"] for g in levers}
    by_well = {}
    for d in devices:
        for p in d.get("parent", []):
            by_well.setdefault(p["id"], []).append(d)
    rows = []
    for w in wells:
        gd = [p["id"] for p in w.get("parent", []) if p["id"] in lever_ids]
        ids = []
        for k, h in enumerate(header):
            ids += [d["id"] for d in by_well.get(w["id"], [])
                    if names.get(d["model"]["id"], d.get("name")) == h]
            if len(ids) == k:
                ids.append("")
        rows.append([w["id"], "/".join(gd), titles.get(w.get("custom", {}).get("record"), "")] + ids)

    counts = [sum(1 for r in rows if len(r) > 3 + k and r[3 + k]) for k in range(len(header))]
    wb = xlsxwriter.Workbook(out)
    ws = wb.add_worksheet("sheet1")
    ws.write_string(0, 0, "单井安装台帐表")
    ws.write_row(1, 0, ["计数", str(len(rows)), "", ""] + [str(c) for c in counts])
    ws.write_row(2, 0, ["比例", "", "", ""] +
                 ["%.2f" % (c / len(rows)) if rows else "NaN" for c in counts])
    ws.write_row(3, 0, ["序号", "井号", "杠点", "资产属性"] + header)
    for i, r in enumerate(rows):
        ws.write_row(4 + i, 0, [str(i + 1)] + r)
    wb.close()


if __name__ == "__main__":
    main()
