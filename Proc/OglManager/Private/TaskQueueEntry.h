// A task's entry in the worker's queue, which holds a reference to the task
// for as long as the entry is queued. Every task carries one in storage of its
// own, built with the task, so that a submission allocates nothing; a task
// submitted again while its own entry is queued gets one from the heap.
// Thread-safety: see TaskQueue.
#pragma once

#include <atomic>

namespace Talvek::Ogl {

class IOglTask;

namespace Private {

struct TaskQueueEntry {
    explicit TaskQueueEntry(IOglTask* owner, bool onHeap = false)
        : task(owner)
        , heap(onHeap)
    {
    }
    IOglTask* const task;
    TaskQueueEntry* next = nullptr;
    const bool heap;
    // Of the task's own entry: whether it is queued.
    std::atomic<bool> inUse{false};
};

} // namespace Private

} // namespace Talvek::Ogl
