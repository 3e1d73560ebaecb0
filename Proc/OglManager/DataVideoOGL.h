// A video frame whose pixels live on the GPU: an IDataVideo the host passes
// around like any other, standing for a Frame that tasks render. Tasks that
// draw into its frame are attached to it, other such objects whose tasks must
// run first are added as dependencies, and Execute queues the whole graph on
// the worker, dependencies first. Clones share their origin's frame. The
// operations that need pixels in host memory throw.
// Thread-safety: no lock; references may be taken and dropped on any thread,
// but operations on one object (and the graph reachable from it) must not
// overlap. FrameData and FillTask::Run belong to the worker thread.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/OglTask.h"
#include "host/Color.h"
#include "host/DataVideo.h"

namespace Talvek::Ogl {

class TALVEK_API DataVideoOGL : public virtual Proc::IDataVideo {
public:
    // Throws Core::MemoryException "Opengl does not support textures large than
    // <maximum>" when a side exceeds the driver's maximum texture size (asking
    // for it may start the manager), std::logic_error for a negative size.
    static SP<DataVideoOGL> Create(PixFmt format, const Conf::FrameInfo& info);
    // Without the size check; a clone shares its parent's frame.
    DataVideoOGL(PixFmt format, const Conf::FrameInfo& info, SP<DataVideoOGL> parent);
    ~DataVideoOGL() override;

    uint32_t AddRef() const override { return m_refCount.AddRefImpl(); }
    uint32_t GetRefCount() const override { return m_refCount.GetRefCountImpl(); }
    uint32_t Release() const override;

    // The frame, allocated in this object's format and size when it is not
    // valid yet. Worker thread.
    SP<Frame> FrameData();
    // The task will draw into this object's frame. Throws std::logic_error
    // "Can't attach tasks to cloned data", "Can't attach empty task".
    void AttachTask(SP<IOglTask> task);
    // A task that draws the whole picture anew (as PicturePad does): it reads
    // nothing the object held, so a failure of what rendered it before does
    // not reach it; it still follows the object's dependencies. The tasks
    // after it follow it. Throws as AttachTask.
    void AttachReplacingTask(SP<IOglTask> task);
    // Throws std::logic_error "Can't add dependency for cloned data", "Can't add
    // empty dependency", and for a dependency that is this object or already
    // depends on it (a cycle).
    void AddDependency(const SP<DataVideoOGL>& dependency);
    // Queues the dependencies' tasks, then this object's, on the worker; on a
    // clone, its origin's. Each entry leaves its list as it is handed over, so
    // after an exception the lists hold what was not submitted. Each task
    // follows (IOglTask::Follow) the tasks that rendered what it works on:
    // the object's earlier task, or the last tasks of its dependencies; so a
    // task whose input failed or was cancelled ends so too, without running.
    // What rendered the picture in a context that has stopped since is not
    // followed: the picture went with that context. Never waits for a task.
    void Execute();

    std::size_t GetTaskCount() const { return m_tasks.size(); }
    std::size_t GetDependencyCount() const { return m_dependencies.size(); }
    const SP<DataVideoOGL>& GetParent() const { return m_parent; }
    const SP<Frame>& GetFrameObject() const { return m_frame; }

    PixFmt GetPixelFormat() const override { return m_pixelFormat; }
    InterlaceMode GetInterlaceMode() const override { return InterlaceMode::Progressive; }
    void SetInterlaceMode(InterlaceMode) override {}
    long long GetTimeStamp() const override { return m_timeStamp; }
    long long GetDuration() const override { return m_duration; }
    void SetTimeStamp(long long timeStamp) override { m_timeStamp = timeStamp; }
    void SetDuration(long long duration) override { m_duration = duration; }
    void SetPixelAspect(int num, int den) override;
    Conf::FrameInfo GetFrameInfo() const override { return m_info; }
    VSize GetAlignedWidth() const override;
    VSize GetAlignedHeight() const override;
    AVFrame* GetFrame() override;
    const AVFrame* GetFrame() const override;
    SP<Proc::IDataVideo> GetUnusedCopy() const override;
    SP<Proc::IDataVideo> Clone(CloneMode mode) const override;
    void Subframe(VSize x, VSize y, VSize width, VSize height) override;
    // Only a padding that covers the whole picture: a FillTask with the colour
    // (r, g, b, a bytes) is attached. Throws Exception "Custom padding is not
    // implemented" otherwise, std::logic_error for a null colour.
    void PicturePad(VSize top, VSize bottom, VSize left, VSize right, const uint8_t* colour) override;
    void CutFromBegin(long long duration) override;
    void CutFromCenter(long long start, long long duration) override;
    void CutFromEnd(long long duration) override;
    Proc::Plane GetPlane(uint8_t index) override;
    Proc::PlaneConst GetPlaneConst(uint8_t index) const override;
    Proc::PlaneConst GetExtraPlaneConst(ExtraPlane plane) const override;
    void SetExtraPlaneConst(ExtraPlane plane, const Proc::PlaneConst& data) override;
    Proc::MediaType GetType() const override { return Proc::MediaType::Video; }

private:
    DataVideoOGL* Root() { return m_root; }
    // Whether `from` (a root) reaches `to` (a root) through dependencies:
    // searched down from `from` and up from `to` in turns, no node twice.
    static bool Reaches(DataVideoOGL* from, DataVideoOGL* to);
    void DropFirstDependency();

    // What rendered a picture: the outcome of a submitted task (not the task,
    // which may hold a reference to this object), and the context it ran in.
    struct Rendered {
        std::shared_ptr<const Details::TaskOutcome> outcome;
        uint64_t generation;
    };
    struct Attached {
        SP<IOglTask> task;
        bool replaces; // draws the whole picture: does not read what was there
    };
    // Adds what is still worth following (not Done, of the running context).
    static void AddLive(std::vector<Rendered>& to, const std::vector<Rendered>& from, uint64_t generation);

    RefCountImpl m_refCount;
    const PixFmt m_pixelFormat;
    SP<Frame> m_frame;
    SP<DataVideoOGL> m_parent;
    DataVideoOGL* const m_root; // the end of the parent chain, this object for a root
    Conf::FrameInfo m_info;
    long long m_timeStamp = INT64_MIN;
    long long m_duration = INT64_MIN;
    std::deque<Attached> m_tasks;
    std::deque<SP<DataVideoOGL>> m_dependencies;
    // On a root: the roots whose dependency lists hold this object or one of
    // its clones, with the number of such entries.
    std::unordered_map<const DataVideoOGL*, std::size_t> m_dependents;
    // What rendered this object's picture so far, which its next task
    // follows unless it replaces the picture; outcomes that ended Done are left out.
    std::vector<Rendered> m_tail;
    // During Execute: what rendered the dependencies handed over so far, which
    // the object's first task follows.
    std::vector<Rendered> m_inputs;
};

// Fills its frame with one colour, as packed RGB: RGBA when the frame's format
// has alpha, RGB24 otherwise.
class TALVEK_API FillTask final : public IOglTask {
public:
    explicit FillTask(Proc::Color colour);

protected:
    void Run(OglCapability capability, const ShaderStorage& storage) override;

private:
    Proc::Color m_colour;
};

} // namespace Talvek::Ogl
