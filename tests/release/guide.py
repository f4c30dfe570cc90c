"""Every text and caption of src/text/messages.h appears in the release guide.

The guide wraps long texts and writes placeholders as <words>, so both are
compared with each run of white space as one blank, and each printf
conversion of a text matches any one word of the guide.
"""
import re
import sys

messages_h, guide_txt = sys.argv[1], sys.argv[2]
source = open(messages_h, encoding="utf-8").read()
guide = " ".join(open(guide_txt, encoding="utf-8").read().split())

CONSTANT = re.compile(r'constexpr char (\w+)\[\] =((?:\s*"(?:[^"\\]|\\.)*")+);')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
ESCAPES = {"n": "\n", '"': '"', "\\": "\\", "t": "\t"}

texts = {}
for name, body in CONSTANT.findall(source):
    text = "".join(LITERAL.findall(body))
    texts[name] = re.sub(r"\\(.)", lambda m: ESCAPES[m.group(1)], text)
if len(texts) < 10:
    sys.exit(f"guide: read only {len(texts)} texts from {messages_h}")

missing = []
for name, text in texts.items():
    words = " ".join(text.split())
    pattern = "".join(
        r"\S+" if part in ("%s", "%lu", "%u") else re.escape(part)
        for part in re.split(r"(%s|%lu|%u)", words))
    if not re.search(pattern, guide):
        missing.append(f"{name}: {text!r}")
if missing:
    print("docs/guide.txt lacks these texts of messages.h:")
    print("\n".join(missing))
    sys.exit(1)
print(f"guide: all {len(texts)} texts of messages.h are in the guide")
