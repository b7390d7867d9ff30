#!/usr/bin/env python3
# Seeds for fuzz/imap_folder_fuzz.cpp: the scenarios of tests/imap_folder_test.cpp and of the
# pipeline tests in tests/accounts/imap_test.cpp, written in the target's script format (see the
# target's opening comment). Kept beside the target so that a change of that format can be
# followed by the seeds:
#
#     python3 fuzz/imap_folder_seeds.py fuzz/corpus/imap_folder
import os, sys

ANSWER, WAIT, ANSWER_PAD, RECORD, TAG, STRAY, REPEAT, UNTAGGED, RAW, FILL, PIECES, END, CUT, BATCH, CHUNK, LIE = \
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15

def size_of(b):
    return (((16 + (b & 15)) << (b >> 4)) >> 3) - 2

def size_byte(n):
    # the smallest byte whose size is at least n
    for b in range(256):
        if size_of(b) >= n:
            return b
    return 255

def op(kind, k=0, *args):
    return bytes([kind | (k << 4)]) + bytes(args)

def setup(workers=1, dated=False, stall=False, few_untagged=False, limit=0, no_keyword=False,
          kib_log=6, messages=8, chunk=5, count=20, pattern=0):
    flags = {1: 0, 3: 3}[workers] | (4 if dated else 0) | (8 if stall else 0) \
        | (16 if few_untagged else 0) | ({0: 0, 1: 1, 2: 2, 5: 3}[limit] << 5) | (128 if no_keyword else 0)
    room = (kib_log & 7) | ((messages - 1) << 3)
    return bytes([flags, room, chunk & 7, count, pattern])

def raw(text):
    b = text.encode('latin-1')
    assert len(b) < 256
    return op(RAW) + bytes([len(b)]) + b

seeds = {}
def seed(name, head, *ops):
    seeds[name] = head + b''.join(ops)

batches = op(BATCH) * 14
for workers in (1, 3):
    for dated in (False, True):
        w = f"_w{workers}" + ("_dated" if dated else "")
        seed("in_order" + w, setup(workers, dated), batches)
        seed("stray_before" + w, setup(workers, dated),
             op(ANSWER), op(STRAY, 0, 0, 0), op(ANSWER), op(ANSWER), batches)
        seed("stray_uid_last" + w, setup(workers, dated),
             op(ANSWER), op(STRAY, 0, 1, 0), op(ANSWER), batches)
        seed("record_twice" + w, setup(workers, dated),
             op(RECORD, 0, 0, 0), op(REPEAT), op(TAG, 0, 0), batches)
        seed("reverse_uid_last" + w, setup(workers, dated), op(BATCH, 1 | 4) * 14)
        seed("tags_side_by_side" + w, setup(workers, dated), op(BATCH, 2 | 8) * 14)
    # A limit reached while large messages are still on their way.
    for limit in (1, 2, 5):
        seed(f"limit_{limit}_large_w{workers}",
             setup(workers, limit=limit, no_keyword=True, kib_log=7, count=40),
             op(ANSWER_PAD, 0, size_byte(100 << 10)) * 8)
    # Replies out of order past the bytes in flight: the newest message's record first.
    seed(f"out_of_order_past_room_w{workers}", setup(workers, no_keyword=True, kib_log=7, count=10),
         *[op(RECORD, 8, 0, size_byte(25_000)) + op(TAG, 8, 0) for _ in range(8)], op(BATCH, 1))
    # Many messages in flight answered newest first, far past a small room: the oldest finds no
    # room left, however the replies came.
    seed(f"out_of_order_many_in_flight_w{workers}",
         setup(workers, no_keyword=True, kib_log=2, messages=27, count=60),
         op(ANSWER_PAD, 8, size_byte(18_000)) * 30)
    # A record of empty literals between long lines, before the newest message's answer.
    seed(f"pieces_before_w{workers}", setup(workers, no_keyword=True, kib_log=7, count=2),
         op(ANSWER_PAD, 8, size_byte(50_000)), op(PIECES, 0, 7, size_byte(100_000)), op(BATCH))
    # Each tagged reply after the next command's record; one message far past the room.
    for large in range(3):
        pad = [size_byte(120 << 10) if i == large else 0 for i in range(6)]
        ops = [op(RECORD, 0, 0, pad[0])]
        for i in range(1, 6):
            ops.append(op(RECORD, 1, 0, pad[i]))
            ops.append(op(TAG, 0, 0))
        ops.append(op(TAG, 0, 0))
        seed(f"tag_after_next_large{large}_w{workers}",
             setup(workers, kib_log=4, count=6), *ops)

# The pipeline's own cases.
seed("section_not_asked", setup(count=2), op(RECORD, 0, 4, 0), op(TAG, 0, 0), batches)
seed("section_not_asked_dated", setup(dated=True, count=2), op(RECORD, 0, 4, 0), op(TAG, 0, 0), batches)
seed("uid_asked_twice", setup(count=6, pattern=1), batches)
seed("uid_asked_twice_w3_dated", setup(workers=3, dated=True, count=6, pattern=1), batches)
seed("lone_record_one_due", setup(messages=1, count=4),
     *[op(RECORD, 0, 2, 0) + op(TAG, 0, 0) for _ in range(4)])
seed("lone_record_two_due", setup(messages=2, count=4),
     op(RECORD, 0, 2, 0), op(BATCH), op(BATCH), op(BATCH))
seed("two_different_uids", setup(count=1),
     raw("* 1 FETCH (UID 1 BODY[] {5}\r\nwrong UID 9999)\r\n"), op(TAG, 0, 0))
seed("uid_not_a_number", setup(count=1),
     raw("* 1 FETCH (UID 1x BODY[] {5}\r\nwrong)\r\n"), op(ANSWER))
seed("untagged_between", setup(count=3),
     op(UNTAGGED, 0, 0), op(UNTAGGED, 0, 1), op(UNTAGGED, 0, 2), op(UNTAGGED, 0, 3),
     raw("A0009 OK\r\n"), batches)
seed("untagged_capped", setup(few_untagged=True, count=3), op(UNTAGGED, 0, 0) * 12, batches)
seed("literal_waits_for_room", setup(kib_log=0, chunk=2, count=3),
     op(ANSWER_PAD, 0, size_byte(4096)) * 3)
seed("statuses", setup(count=8),
     *[op(RECORD, 0, 0, 0) + op(TAG, 0, s) for s in (0, 1, 4, 6, 7)], op(TAG, 0, 0),
     op(RECORD, 0, 0, 0), op(TAG, 0, 3), batches)
seed("status_empty", setup(count=2), op(RECORD, 0, 0, 0), op(TAG, 0, 5), batches)
seed("header_blocks_rule_out", setup(dated=True, count=6),
     op(RECORD, 0, 1 << 5, 0), op(TAG, 0, 0), op(RECORD, 0, 2 << 5, 0), op(TAG, 0, 0),
     op(RECORD, 0, 5 << 5, 0), op(TAG, 0, 0), op(RECORD, 0, 7 << 5, 0), op(TAG, 0, 2), batches)
seed("message_kinds", setup(count=8, no_keyword=True),
     *[op(RECORD, 0, kind << 5 | 16 | 8, 3) + op(TAG, 0, 0) for kind in (0, 1, 2, 4, 5, 6, 7, 3)])
seed("progress_every_100", setup(count=250, messages=32, kib_log=7, chunk=6), op(BATCH) * 40)
seed("chunks_change", setup(count=6, chunk=0),
     op(ANSWER), op(CHUNK, 3), op(ANSWER_PAD, 0, size_byte(70_000)), op(CHUNK, 7), batches)
seed("scattered_uids_w3", setup(workers=3, count=12, pattern=3), batches)
seed("top_uids", setup(count=5, pattern=2), batches)
# Replies that keep the client waiting: within their allowance, and past it.
seed("slow_but_in_time", setup(count=3), op(WAIT, 1), op(ANSWER), op(WAIT, 3), batches)
seed("too_slow", setup(count=3), op(ANSWER), op(WAIT, 3), op(WAIT, 3), op(RECORD, 0, 0, 0), op(WAIT, 1), batches)
# Early ends.
seed("end_after_one", setup(count=4), op(ANSWER), op(END), batches)
seed("end_after_one_stall", setup(count=4, stall=True), op(ANSWER))
seed("cut_in_literal", setup(count=4), op(ANSWER), op(CUT, 0, 0, size_byte(3000), 128))
seed("cut_in_first_line", setup(count=4, workers=3), op(ANSWER), op(CUT, 0, 0, 0, 8))
seed("line_without_end", setup(count=2), op(FILL, 0, size_byte(120_000)))
seed("long_line_then_answers", setup(count=3, kib_log=2), op(FILL, 1, size_byte(100_000)), batches)
for lie in (4, 5, 6, 7, 0xff):
    seed(f"literal_announced_longer_{lie}", setup(count=3), op(LIE, 0, 0, 0, lie), batches)
seed("stray_copy_of_answered", setup(count=4), op(ANSWER), op(STRAY, 1, 0, 0), batches)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
print(len(seeds), "seeds")
