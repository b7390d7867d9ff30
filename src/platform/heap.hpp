#pragma once
// How the C library's heap gives freed memory back to the system.

namespace tessivo::platform {

// Blocks of 1 MiB and more are taken from the system on their own and given back as soon as they
// are freed, and free memory at a heap's top is given back once it passes 4 MiB. By default the
// C library raises both thresholds each time a large block is freed (up to 32 and 64 MiB), so
// that each worker thread's heap keeps tens of MB of freed buffers: with eight workers reading
// large attachments that is hundreds of MB held for nothing, outside any budget of ours. Called
// once, first thing in the program, before any thread starts.
void return_freed_memory_promptly();

// Gives the free memory of every thread's heap back to the system. Small blocks are freed into
// the heap of the thread that used them and kept there for its next use: a worker that read one
// large document keeps its peak for the rest of the scan, and eight workers keep eight peaks,
// whatever budget bounded what they held at the same time.
void give_back_free_memory();

}  // namespace tessivo::platform
