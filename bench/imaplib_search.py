#!/usr/bin/env python3
"""The IMAP road as a short Python script would take it, for the IMAP benchmark.

    imaplib_search.py PORT USER PASSWORD CA_FILE KEYWORD

Signs in over TLS to 127.0.0.1:PORT, EXAMINEs INBOX, lists every UID, fetches the messages
newest first with BODY.PEEK[], 100 UIDs per UID FETCH, parses each with
email.message_from_bytes and counts those whose subject or text parts hold the keyword
(case ignored). Prints "messages matches bytes".
"""
import email
import email.policy
import imaplib
import ssl
import sys

port, user, password, ca_file, keyword = sys.argv[1:6]
keyword = keyword.lower()
context = ssl.create_default_context(cafile=ca_file)
imap = imaplib.IMAP4_SSL("127.0.0.1", int(port), ssl_context=context)
imap.login(user, password)
imap.select("INBOX", readonly=True)
status, data = imap.uid("SEARCH", None, "ALL")
uids = sorted((int(u) for u in data[0].split()), reverse=True)
matches = 0
total_bytes = 0
for start in range(0, len(uids), 100):
    chunk = ",".join(str(u) for u in uids[start:start + 100])
    status, data = imap.uid("FETCH", chunk, "(BODY.PEEK[])")
    if status != "OK":
        sys.exit(f"fetch failed: {data}")
    for item in data:
        if not isinstance(item, tuple):
            continue
        raw = item[1]
        total_bytes += len(raw)
        message = email.message_from_bytes(raw)
        text = str(message.get("Subject", ""))
        for part in message.walk():
            if part.get_content_maintype() == "text" and not part.get_filename():
                payload = part.get_payload(decode=True) or b""
                text += " " + payload.decode("utf-8", "replace")
        if keyword in text.lower():
            matches += 1
imap.logout()
print(len(uids), matches, total_bytes)
