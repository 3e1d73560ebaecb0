/*
 * Implements a video picture whose content is a GPU frame produced by queued tasks. Tasks and
 * dependencies gather on a root object, and Execute walks that graph, hands the tasks to
 * OglManager with dependencies first, and links each task to the outcomes it builds on. A clone
 * shares its root's frame and forwards Execute to it, but has its own timing and frame info and
 * takes no tasks or dependencies. Dependencies own what they point to, while the links back to
 * dependents are raw pointers, so each edge must be removed from both ends together.
 */
#include "Proc/OglManager/DataVideoOGL.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

// Being noreturn, it lets the overrides that return a value consist of this call alone.
[[noreturn]] void NotImplemented(const char* operation)
{
    TALVEK_THROW(std::logic_error(std::string("Error: function '") + operation + "' does not implemented"));
}

// Objects whose last reference went while another object was being
// destroyed on this thread: the outermost destruction releases them one by
// one, so a deep graph is dropped without a deep stack.
thread_local std::vector<SP<DataVideoOGL>>* t_releasing = nullptr;

// Releases `objects`, and whatever their destruction hands over, unless an
// outer destruction on this thread is already doing so.
void ReleaseAll(std::vector<SP<DataVideoOGL>>& objects) noexcept
{
    // In a chain A, B, C, destroying A releases B from the loop below; B's destructor lands here
    // and only queues C, which the same loop releases after B's destructor has returned.
    if (t_releasing) {
        for (SP<DataVideoOGL>& o : objects)
            t_releasing->push_back(std::move(o));
        objects.clear();
        return;
    }
    t_releasing = &objects;
    while (!objects.empty()) {
        // Moved out of the vector before it is released, because its destructor may append to this
        // same vector and reallocate it.
        SP<DataVideoOGL> last = std::move(objects.back());
        objects.pop_back();
        last.reset();
    }
    // The pointer refers to the caller's local vector and must not outlive this call.
    t_releasing = nullptr;
}

} // namespace

SP<DataVideoOGL> DataVideoOGL::Create(PixFmt format, const Conf::FrameInfo& info)
{
    if (!Frame::Action::g_actions.count(format))
        TALVEK_THROW(std::logic_error("DataVideoOGL of format " + std::to_string(static_cast<int>(format)) +
                                      ": not a format a frame can hold"));
    // Negative sizes are refused before the comparison with the maximum, where the cast to
    // unsigned would turn them into huge values.
    if (info.width < 0 || info.height < 0)
        TALVEK_THROW(std::logic_error("DataVideoOGL of " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                                      ": a size can not be negative"));
    const uint64_t maximum = OglManager::GetInstance().GetMaximumTextureSize();
    if (maximum < static_cast<uint64_t>(info.height) || maximum < static_cast<uint64_t>(info.width))
        TALVEK_THROW(Core::MemoryException("Opengl does not support textures large than " + std::to_string(maximum),
                                           static_cast<uint32_t>(static_cast<uint32_t>(info.width) *
                                                                 static_cast<uint32_t>(info.height))));
    return SP<DataVideoOGL>(new DataVideoOGL(format, info, nullptr));
}

// The frame is read from the parameter before that is moved into m_parent, and m_root reads
// m_parent afterwards, so the class must declare the three members in this order. A root points to
// itself; a clone's raw m_root stays valid because m_parent holds the root.
DataVideoOGL::DataVideoOGL(PixFmt format, const Conf::FrameInfo& info, SP<DataVideoOGL> parent)
    : m_pixelFormat(format)
    , m_frame(parent ? parent->m_frame : Frame::Create())
    , m_parent(std::move(parent))
    , m_root(m_parent ? m_parent->m_root : this)
    , m_info(info)
{
}

DataVideoOGL::~DataVideoOGL()
{
    std::vector<SP<DataVideoOGL>> released;
    try {
        // Room for all dependencies plus the parent, so the push_back calls below need no
        // allocation inside a destructor. If the reservation itself fails, destruction goes on
        // without it.
        released.reserve(m_dependencies.size() + 1);
    } catch (...) {
    }
    while (!m_dependencies.empty()) {
        // Erases the whole entry whatever its count, so a dependency added twice is unlinked the
        // first time and the second erase finds nothing. It must happen while the dependency is
        // still held, or its root could be gone.
        m_dependencies.front()->m_root->m_dependents.erase(this);
        released.push_back(std::move(m_dependencies.front()));
        m_dependencies.pop_front();
    }
    ReleaseAll(released);
    if (!m_tasks.empty()) {
        // Never waits for the manager: this may run anywhere, even inside a
        // stop that is cancelling the task that held the last reference.
        OglManager& manager = OglManager::GetInstance();
        bool running = true;
        for (auto it = m_tasks.rbegin(); it != m_tasks.rend() && running; ++it)
            running = manager.CancelTaskIfRunning(it->task);
        if (!running)
            VLOG(20) << "Cannot cancel tasks of DataVideoOGL because OglManager isn't initiliazed";
    }
    m_tasks.clear();
    m_tail.clear();
    m_inputs.clear();
    released.push_back(std::move(m_parent));
    // This object's hold on the shared frame goes before the parent's, which the list still keeps
    // until the next line.
    m_frame.reset();
    ReleaseAll(released);
}

uint32_t DataVideoOGL::Release() const
{
    // The count is kept in a local because the object no longer exists after the delete. Objects
    // must therefore be created with new, as Create and Clone do.
    const uint32_t left = m_refCount.ReleaseImpl();
    if (left == 0)
        delete this;
    return left;
}

// Allocates storage on first use, with this object's format and size; a frame that is already
// valid is returned as it is.
SP<Frame> DataVideoOGL::FrameData()
{
    if (!m_frame->IsValid())
        m_frame->Allocate(m_pixelFormat, m_info);
    return m_frame;
}

void DataVideoOGL::AttachTask(SP<IOglTask> task)
{
    if (m_parent)
        TALVEK_THROW(std::logic_error("Can't attach tasks to cloned data"));
    if (!task)
        TALVEK_THROW(std::logic_error("Can't attach empty task"));
    // The task gets the frame before it is queued, so if this throws the queue is unchanged.
    task->AttachFrame(m_frame, m_pixelFormat, m_info);
    m_tasks.push_back({std::move(task), false});
}

// Marks a task that overwrites the picture: Execute does not make it follow the object's earlier
// outcomes, though it still follows those of the dependencies.
void DataVideoOGL::AttachReplacingTask(SP<IOglTask> task)
{
    AttachTask(std::move(task));
    m_tasks.back().replaces = true;
}

// Whether `to` can be reached from `from` over dependencies. It searches from both ends, down the
// dependencies and up the dependents, and succeeds when the two visited sets meet. If either side
// runs out first, everything reachable from that end has been seen without meeting the other, so
// no path exists. Each root is queued once per side, which bounds the search.
bool DataVideoOGL::Reaches(DataVideoOGL* from, DataVideoOGL* to)
{
    if (from == to)
        return true;
    // Usually one side is tiny (a new object has no dependents, a new
    // dependency no dependencies): turns stop as soon as either runs out.
    std::unordered_set<const DataVideoOGL*> down{from}, up{to};
    std::vector<DataVideoOGL*> downQueue{from}, upQueue{to};
    std::size_t nextDown = 0, nextUp = 0;
    while (nextDown < downQueue.size() && nextUp < upQueue.size()) {
        for (const SP<DataVideoOGL>& d : downQueue[nextDown++]->m_dependencies) {
            DataVideoOGL* root = d->m_root;
            if (up.count(root))
                return true;
            if (down.insert(root).second)
                downQueue.push_back(root);
        }
        for (const auto& [dependent, count] : upQueue[nextUp++]->m_dependents) {
            if (down.count(dependent))
                return true;
            if (up.insert(dependent).second)
                upQueue.push_back(const_cast<DataVideoOGL*>(dependent));
        }
    }
    return false;
}

void DataVideoOGL::AddDependency(const SP<DataVideoOGL>& dependency)
{
    if (m_parent)
        TALVEK_THROW(std::logic_error("Can't add dependency for cloned data"));
    if (!dependency)
        TALVEK_THROW(std::logic_error("Can't add empty dependency"));
    // Execute works on roots: a dependency stands for its root's graph.
    if (Reaches(dependency->m_root, this))
        TALVEK_THROW(std::logic_error("The dependency would make a cycle: it is this object or depends on it"));
    // The edge is stored twice: an owning entry here and a count in the dependency's root. Adding
    // the same dependency twice makes the count 2, and DropFirstDependency takes it back one at a
    // time. If the second store throws, the first is undone so both ends agree.
    m_dependencies.push_back(dependency);
    try {
        ++dependency->m_root->m_dependents[this];
    } catch (...) {
        m_dependencies.pop_back();
        throw;
    }
}

// Needs a non-empty dependency list. The back link is removed while the dependency is still alive;
// the release comes last, as it may destroy the dependency and, through ReleaseAll, a long chain
// behind it.
void DataVideoOGL::DropFirstDependency()
{
    DataVideoOGL* root = m_dependencies.front()->m_root;
    const auto it = root->m_dependents.find(this);
    if (it != root->m_dependents.end() && --it->second == 0)
        root->m_dependents.erase(it);
    std::vector<SP<DataVideoOGL>> released{std::move(m_dependencies.front())};
    m_dependencies.pop_front();
    ReleaseAll(released);
}

// Appends the outcomes still worth following: those of the given context generation, not already
// ended as done, and not yet in `to`. Two dependencies that share an outcome thus contribute it
// once.
void DataVideoOGL::AddLive(std::vector<Rendered>& to, const std::vector<Rendered>& from, uint64_t generation)
{
    for (const Rendered& r : from)
        if (r.generation == generation && !IOglTask::EndedDone(*r.outcome) &&
            std::none_of(to.begin(), to.end(), [&](const Rendered& t) { return t.outcome == r.outcome; }))
            to.push_back(r);
}

void DataVideoOGL::Execute()
{
    // Depth first without recursion: a root is taken off the stack once its
    // dependencies' graphs and its own tasks are submitted.
    OglManager& manager = OglManager::GetInstance();
    // Outcomes of another context are dropped: what they rendered went with
    // it. (A submission may start the worker: the generation is read again.)
    uint64_t generation = Private::RunningContextGeneration();
    std::vector<DataVideoOGL*> stack{m_root};
    while (!stack.empty()) {
        DataVideoOGL* root = stack.back();
        if (!root->m_dependencies.empty()) {
            DataVideoOGL* dependency = root->m_dependencies.front()->m_root;
            // A dependency with work left goes on the stack and this root is looked at again
            // later. If A depends on B and B on C, with one task each, the stack grows to A, B, C
            // and the tasks are submitted in the order C, B, A.
            if (!dependency->m_dependencies.empty() || !dependency->m_tasks.empty()) {
                stack.push_back(dependency);
                continue;
            }
            // The tail is copied before the edge is dropped, since dropping it may destroy the
            // dependency; its pointer must not be used after that.
            AddLive(root->m_inputs, dependency->m_tail, generation);
            root->DropFirstDependency();
            continue;
        }
        // Rebuilds the tail without outcomes that have ended as done or belong to another context
        // since the last Execute.
        std::vector<Rendered> own;
        AddLive(own, root->m_tail, generation);
        root->m_tail.swap(own);
        if (root->m_tasks.empty()) {
            // An object without tasks of its own holds what its dependencies rendered.
            AddLive(root->m_tail, root->m_inputs, generation);
            root->m_inputs.clear();
        }
        while (!root->m_tasks.empty()) {
            const Attached& attached = root->m_tasks.front();
            const SP<IOglTask>& task = attached.task;
            // The first task follows all the inputs, and its outcome then stands for them. With
            // inputs T1 and T2 and tasks X and Y, X follows T1 and T2, the tail becomes X alone,
            // and Y follows just X unless it replaces.
            std::vector<Rendered> earlier = root->m_inputs;
            if (!attached.replaces)
                AddLive(earlier, root->m_tail, generation);
            for (const Rendered& e : earlier) {
                if (task->GetState() != TaskState::Pending)
                    break;
                try {
                    task->FollowOutcome(e.outcome);
                } catch (const std::logic_error&) {
                    // Taken by the worker meanwhile (handed over elsewhere as well):
                    // it runs as it is.
                }
            }
            std::shared_ptr<const Details::TaskOutcome> outcome = task->Outcome();
            manager.DoBackgroundTask(task);
            generation = Private::RunningContextGeneration();
            root->m_tail.assign(1, Rendered{std::move(outcome), generation});
            root->m_inputs.clear();
            // Removed only after the submission, so a task whose submission throws stays at the
            // front of the queue. This also ends the life of `attached` and `task`, which refer to
            // that entry.
            root->m_tasks.pop_front();
        }
        stack.pop_back();
    }
}

// Changes this object's info only: existing clones hold their own copy, and tasks already attached
// were given the earlier values.
void DataVideoOGL::SetPixelAspect(int num, int den)
{
    m_info.aspectNum = num;
    m_info.aspectDen = den;
}

VSize DataVideoOGL::GetAlignedWidth() const
{
    NotImplemented("virtual Talvek::VSize Talvek::Ogl::DataVideoOGL::GetAlignedWidth() const");
}

VSize DataVideoOGL::GetAlignedHeight() const
{
    NotImplemented("virtual Talvek::VSize Talvek::Ogl::DataVideoOGL::GetAlignedHeight() const");
}

AVFrame* DataVideoOGL::GetFrame()
{
    NotImplemented("virtual AVFrame &Talvek::Ogl::DataVideoOGL::GetFrame()");
}

const AVFrame* DataVideoOGL::GetFrame() const
{
    NotImplemented("virtual const AVFrame &Talvek::Ogl::DataVideoOGL::GetFrame() const");
}

SP<Proc::IDataVideo> DataVideoOGL::GetUnusedCopy() const
{
    // No copy is made: the caller gets another reference to this same object, with its constness
    // removed, so changes through it show here too.
    return SP<Proc::IDataVideo>(const_cast<DataVideoOGL*>(this));
}

SP<Proc::IDataVideo> DataVideoOGL::Clone(CloneMode mode) const
{
    if (mode == CloneMode::Copy)
        TALVEK_THROW(std::logic_error(
            "Error: function 'DataVideoOGL::Clone' with parameter cloneData is true does not implemented"));
    // A clone of a clone is attached to the root itself, so parent chains are never longer than
    // one step.
    SP<DataVideoOGL> origin(m_parent ? m_parent.get() : const_cast<DataVideoOGL*>(this));
    SP<DataVideoOGL> clone(new DataVideoOGL(m_pixelFormat, m_info, origin));
    clone->m_timeStamp = m_timeStamp;
    clone->m_duration = m_duration;
    return clone;
}

void DataVideoOGL::Subframe(VSize, VSize, VSize, VSize)
{
    NotImplemented("virtual void Talvek::Ogl::DataVideoOGL::Subframe(Talvek::VSize, Talvek::VSize, Talvek::VSize, "
                   "Talvek::VSize)");
}

// Handles only padding that covers the picture completely along at least one axis, which leaves
// nothing but colour and so becomes a fill. At 1920x1080, top 540 and bottom 540 add up to 1080
// and fill the picture; top 100 and bottom 100 with no side padding throw. The colour is read as
// four bytes: r, g, b, a.
void DataVideoOGL::PicturePad(VSize top, VSize bottom, VSize left, VSize right, const uint8_t* colour)
{
    // In 64 bits: 32-bit sums of huge paddings wrap around.
    if (uint64_t{top} + bottom < static_cast<uint64_t>(m_info.height) &&
        uint64_t{left} + right < static_cast<uint64_t>(m_info.width))
        TALVEK_THROW(Exception("Custom padding is not implemented"));
    if (!colour)
        TALVEK_THROW(std::logic_error("PicturePad needs a colour, got null"));
    AttachReplacingTask(SP<IOglTask>(new FillTask(Proc::Color(colour[0], colour[1], colour[2], colour[3]))));
}

void DataVideoOGL::CutFromBegin(long long duration)
{
    // The end time stays put: a start of 1000 and duration of 400 cut by 100 become 1100 and 300.
    m_timeStamp += duration;
    m_duration -= duration;
}

// The start moves only if the cut begins exactly at it; any other cut shortens the end. With start
// 1000 and duration 400, cutting 100 at 1200 gives 1000 and 300.
void DataVideoOGL::CutFromCenter(long long start, long long duration)
{
    if (m_timeStamp == start)
        CutFromBegin(duration);
    else
        CutFromEnd(duration);
}

void DataVideoOGL::CutFromEnd(long long duration)
{
    m_duration -= duration;
}

Proc::Plane DataVideoOGL::GetPlane(uint8_t)
{
    NotImplemented("virtual Proc::Plane Talvek::Ogl::DataVideoOGL::GetPlane(uint8_t)");
}

Proc::PlaneConst DataVideoOGL::GetPlaneConst(uint8_t) const
{
    NotImplemented("virtual Proc::PlaneConst Talvek::Ogl::DataVideoOGL::GetPlaneConst(uint8_t) const");
}

Proc::PlaneConst DataVideoOGL::GetExtraPlaneConst(ExtraPlane) const
{
    NotImplemented(
        "virtual Proc::PlaneConst Talvek::Ogl::DataVideoOGL::GetExtraPlaneConst(Proc::IDataVideo::ExtraPlane) const");
}

void DataVideoOGL::SetExtraPlaneConst(ExtraPlane, const Proc::PlaneConst&)
{
    NotImplemented("virtual void Talvek::Ogl::DataVideoOGL::SetExtraPlaneConst(Proc::IDataVideo::ExtraPlane, const "
                   "Proc::PlaneConst &)");
}

FillTask::FillTask(Proc::Color colour)
    : IOglTask(OglCapability::OpenGL21)
    , m_colour(colour)
{
}

void FillTask::Run(OglCapability, const ShaderStorage& storage)
{
    if (!m_frame)
        TALVEK_THROW(std::logic_error("FillTask needs an attached frame"));
    const PixFmtDescription* d = PixFmtDescription::Find(m_frame->GetPixelFormat());
    // Taken by value, so the size passed to Allocate does not depend on the frame being
    // reallocated.
    const Conf::FrameInfo info = m_frame->GetFrameInfo();
    // The frame becomes packed RGB whatever it held before, so one clear of one texture fills it;
    // a YUV format without alpha ends as RGB24. An unknown format counts as having no alpha.
    m_frame->Allocate(d && d->hasAlpha ? PixFmt::RGBA : PixFmt::RGB24, info);
    storage.FBO().Attach(*m_frame->GetFirstTexture());
    glClearColor(m_colour.r / 255.0f, m_colour.g / 255.0f, m_colour.b / 255.0f, m_colour.a / 255.0f);
    // The clear obeys the scissor test and the colour mask, so either one left restricted would
    // leave part of the frame unfilled.
    glClear(GL_COLOR_BUFFER_BIT);
    glFlush();
}

} // namespace Talvek::Ogl
