#pragma once
// Keeps freed request buffers in the process's heap instead of giving them
// back to the kernel, for processes that serve requests on loops.

namespace wendrift {

// Every proxied request takes and frees buffers of tens of KiB on its loop.
// glibc's adaptive thresholds give such memory back to the kernel as soon as
// it is free, so the next request faults it in and zeroes it again, and each
// give-back flushes the TLBs of every thread of the process: more than half
// of a request's CPU. Fixed thresholds keep that memory in each loop's heap.
// The trim threshold also covers the copies a capture keeps of bodies of
// hundreds of KiB, which another thread frees: with a few MiB, each loop's
// heap shrank and grew again with every batch the capture writer stored.
void keepRequestBuffersInTheHeap();

}  // namespace wendrift
