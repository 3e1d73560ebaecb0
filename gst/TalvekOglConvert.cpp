/*
 * Implements a GstVideoFilter element that converts, scales, turns and tone-maps raw video on a
 * shared OpenGL worker. Negotiation runs through TransformCaps and FixateCaps to SetInfo, which
 * drains the old pictures and then builds a GpuStage or chooses passthrough. GenerateOutput
 * submits each picture and completes the one before it, so up to two are in flight; Drain empties
 * the queue on caps changes, end of stream, gaps, flushes and stop. ChangeState has to acquire the
 * worker before SetInfo can make a stage, and lets it go after the stage is gone.
 */
#include "TalvekOglConvert.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <gst/video/video.h>

#include "GstHostFrame.h"
#include "GstLibraryLog.h"
#include "GstVideoTable.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/Orientation.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "convert/GpuStage.h"
#include "host/Transfer.h"

#define GST_CAT_DEFAULT (Talvek::Gst::Category())

using namespace Talvek;

namespace {

// GObject property ids start at 1, so PROP_0 only takes up the zero.
enum Property { PROP_0, PROP_FILTER, PROP_TONEMAP, PROP_DITHER, PROP_VIDEO_DIRECTION };

// The tone property's value beside the curves: HDR kept wherever the output can say so.
constexpr int kToneNone = 5;

struct EnumEntry {
    gint value;
    const char* blurb;
    std::string nick; // the library's own name of the value
};

// The GEnum table of the entries, ended as GLib wants it; it points into them.
std::vector<GEnumValue> EnumValues(const std::vector<EnumEntry>& entries)
{
    std::vector<GEnumValue> values;
    // The blurb becomes GLib's value_name and the library's name its value_nick, the word a user
    // types. The c_str() pointers hold only while the entries are neither changed nor destroyed.
    for (const EnumEntry& e : entries)
        values.push_back({e.value, e.blurb, e.nick.c_str()});
    values.push_back({0, nullptr, nullptr});
    return values;
}

GType FilterType()
{
    using Ogl::ScaleFilter;
    const auto entry = [](ScaleFilter f, const char* blurb) {
        return EnumEntry{static_cast<gint>(f), blurb, Ogl::ScaleFilterName(f)};
    };
    // g_enum_register_static keeps the pointer it is given, so the entries and the table are
    // static and live as long as the type. The order matters: the table points into the entries,
    // and the type at the table.
    static const std::vector<EnumEntry> entries = {
        entry(ScaleFilter::Nearest, "The nearest sample"),
        entry(ScaleFilter::Bilinear, "Bilinear"),
        entry(ScaleFilter::Bicubic, "Bicubic (B = 0, C = 0.6, as libswscale's)"),
        entry(ScaleFilter::MitchellNetravali, "Mitchell-Netravali (B = C = 1/3)"),
        entry(ScaleFilter::CatmullRom, "Catmull-Rom (B = 0, C = 0.5)"),
        entry(ScaleFilter::Lanczos, "Lanczos, 3 lobes"),
        entry(ScaleFilter::Area, "The mean of the area each output sample covers"),
    };
    static const std::vector<GEnumValue> values = EnumValues(entries);
    static const GType type = g_enum_register_static("TalvekOglFilter", values.data());
    return type;
}

GType ToneType()
{
    using Proc::ToneCurve;
    const auto entry = [](ToneCurve c, const char* blurb) {
        return EnumEntry{static_cast<gint>(c), blurb, Proc::ToneCurveName(c)};
    };
    // One int carries either a curve or kToneNone, so no curve listed here may have the value 5.
    static const std::vector<EnumEntry> entries = {
        entry(ToneCurve::Bt2390, "BT.2390 EETF, in PQ"),
        entry(ToneCurve::Clip, "Clipped at the SDR peak"),
        entry(ToneCurve::Reinhard, "Reinhard"),
        entry(ToneCurve::Hable, "Hable (filmic)"),
        entry(ToneCurve::Mobius, "Mobius"),
        EnumEntry{kToneNone, "None: HDR kept (an SDR output the caps demand is clipped)", "none"},
    };
    static const std::vector<GEnumValue> values = EnumValues(entries);
    static const GType type = g_enum_register_static("TalvekOglTonemap", values.data());
    return type;
}

// Quarter turns are counted clockwise, so 90 degrees to the left is Rotate270. AUTO and CUSTOM
// would fall to Identity; Orientation() has already put the tag's method in AUTO's place.
Ogl::Orientation OrientationOf(GstVideoOrientationMethod method)
{
    switch (method) {
    case GST_VIDEO_ORIENTATION_90R: return Ogl::Orientation::Rotate90;
    case GST_VIDEO_ORIENTATION_180: return Ogl::Orientation::Rotate180;
    case GST_VIDEO_ORIENTATION_90L: return Ogl::Orientation::Rotate270;
    case GST_VIDEO_ORIENTATION_HORIZ: return Ogl::Orientation::FlipH;
    case GST_VIDEO_ORIENTATION_VERT: return Ogl::Orientation::FlipV;
    case GST_VIDEO_ORIENTATION_UL_LR: return Ogl::Orientation::Transpose;
    case GST_VIDEO_ORIENTATION_UR_LL: return Ogl::Orientation::Transverse;
    default: return Ogl::Orientation::Identity;
    }
}

// The image-orientation tag's value as a method, as GStreamer's own flip element reads it.
bool MethodOfTag(const char* tag, GstVideoOrientationMethod& method)
{
    static const struct {
        const char* tag;
        GstVideoOrientationMethod method;
    } tags[] = {
        {"rotate-0", GST_VIDEO_ORIENTATION_IDENTITY},     {"rotate-90", GST_VIDEO_ORIENTATION_90R},
        {"rotate-180", GST_VIDEO_ORIENTATION_180},        {"rotate-270", GST_VIDEO_ORIENTATION_90L},
        {"flip-rotate-0", GST_VIDEO_ORIENTATION_HORIZ},   {"flip-rotate-90", GST_VIDEO_ORIENTATION_UL_LR},
        {"flip-rotate-180", GST_VIDEO_ORIENTATION_VERT},  {"flip-rotate-270", GST_VIDEO_ORIENTATION_UR_LL},
    };
    for (const auto& t : tags)
        if (g_strcmp0(tag, t.tag) == 0) {
            method = t.method;
            return true;
        }
    // `method` is left as it was, so a caller may read it only after a true return.
    return false;
}

// One picture between its upload and its read-back.
struct InFlight {
    SP<Ogl::IOglTask> task;
    std::unique_ptr<Gst::HostFrame> in, out;
    // A plain pointer: destroying an InFlight does not unref it. Whoever takes one off the queue
    // must pass the buffer on or unref it, as Complete does.
    GstBuffer* buffer = nullptr; // the output, owned
};

// The process's one worker, shared by every element: started by the first
// that goes to READY (unless the host had started it), stopped when the last
// goes back to NULL.
std::mutex g_managerMutex;
// The elements that hold the worker now; guarded by g_managerMutex, as the flag below is.
int g_managerUsers = 0;
bool g_managerStartedHere = false;

bool AcquireManager(std::string& reason)
{
    std::lock_guard lock(g_managerMutex);
    Ogl::OglManager& manager = Ogl::OglManager::GetInstance();
    if (g_managerUsers == 0 && !manager.IsInitialized()) {
        manager.Initialize();
        // Stays false where the worker was running already, so ReleaseManager leaves a host's
        // worker alone.
        g_managerStartedHere = manager.IsInitialized();
    }
    if (!manager.IsInitialized()) {
        reason = Gst::LastLibraryError();
        if (reason.empty())
            reason = "the library's OpenGL worker did not start";
        return false;
    }
    // Counted only on success: a failed call must not be answered by ReleaseManager.
    ++g_managerUsers;
    return true;
}

void ReleaseManager()
{
    std::lock_guard lock(g_managerMutex);
    // Each call must answer one successful AcquireManager; the element's holdsManager flag sees to
    // that.
    if (--g_managerUsers == 0 && g_managerStartedHere) {
        Ogl::OglManager::GetInstance().Deinitialize();
        g_managerStartedHere = false;
    }
}

} // namespace

struct TalvekOglConvertImpl {
    // The properties, set from any thread.
    std::mutex lock;
    Ogl::ScaleFilter filter = Ogl::ScaleFilter::Bicubic;
    // A ToneCurve's value or kToneNone, which is no curve; hence an int.
    int tone = static_cast<int>(Proc::ToneCurve::Bt2390);
    bool dither = true;
    GstVideoOrientationMethod method = GST_VIDEO_ORIENTATION_IDENTITY;
    // Updated by tags even while `method` is not AUTO, so that a later switch to AUTO finds the
    // stream's orientation.
    GstVideoOrientationMethod tagMethod = GST_VIDEO_ORIENTATION_IDENTITY;

    // The streaming thread's.
    std::unique_ptr<Tool::GpuStage> stage; // made once per caps pair
    std::deque<InFlight> flight;
    bool holdsManager = false;

    // Takes the lock itself. std::mutex is not recursive, so a caller must not hold it already.
    Ogl::Orientation Orientation()
    {
        std::lock_guard l(lock);
        return OrientationOf(method == GST_VIDEO_ORIENTATION_AUTO ? tagMethod : method);
    }
};

struct _TalvekOglConvert {
    GstVideoFilter parent;
    // GObject allocates instances as zeroed memory and runs no C++ constructors, so the C++
    // members live behind a pointer, made in talvek_ogl_convert_init and deleted in Finalize.
    TalvekOglConvertImpl* impl;
};

// Nothing to fill in: what the element takes from the interface is its video-direction property,
// overridden in class_init.
static void talvek_ogl_convert_direction_init(GstVideoDirectionInterface*) {}

G_DEFINE_TYPE_WITH_CODE(TalvekOglConvert, talvek_ogl_convert, GST_TYPE_VIDEO_FILTER,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_VIDEO_DIRECTION, talvek_ogl_convert_direction_init))

namespace {

TalvekOglConvertImpl& Impl(GstBaseTransform* trans)
{
    return *TALVEK_OGL_CONVERT(trans)->impl;
}

const std::string& CapsText()
{
    // Built once and used for both pad templates. Which input format goes with which output format
    // is not said here; TransformCaps narrows that.
    static const std::string caps = "video/x-raw, format = (string) " + Gst::HeldFormatList() +
                                    ", width = (int) [ 1, max ], height = (int) [ 1, max ], "
                                    "framerate = (fraction) [ 0, max ]";
    return caps;
}

// The picture read back and its buffer given out, or the failure said
// (unless the picture is being dropped: `report` false).
GstFlowReturn Complete(TalvekOglConvert* self, InFlight f, GstBuffer** out, bool report = true)
{
    // `f` comes by value, so its task and frames end with this call. On success *out receives the
    // buffer's reference; on failure the buffer is unreffed here and *out is left untouched.
    TalvekOglConvertImpl& d = *self->impl;
    // SetInfo and Stop drain before they reset the stage, so that tasks in flight can still be
    // handed back to it.
    if (d.stage)
        d.stage->Release(f.task);
    f.task->WaitForComplete();
    std::string error;
    if (!f.task->IsDone()) {
        error = "the GPU work was cancelled";
        // If RethrowIfFailed throws, its message takes the place of the general text.
        try {
            f.task->RethrowIfFailed();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    // Let go before Finish, which throws when a reference to a wrapped frame remains.
    f.task.reset();
    try {
        f.in->Finish();
        f.out->Finish();
    } catch (const std::exception& e) {
        // A GPU failure is the cause worth reporting, so an error from Finish counts only where
        // there was none before it.
        if (error.empty())
            error = e.what();
    }
    if (!error.empty()) {
        // If Finish was not reached the output is still mapped. The map has a reference of its
        // own, so the buffer's memory outlives this unref until the last holder unmaps it.
        gst_buffer_unref(f.buffer);
        // The library's reason on its first line; what follows (where it was thrown) in the debug log.
        GST_DEBUG_OBJECT(self, "%s", error.c_str());
        const std::string reason = error.substr(0, error.find('\n'));
        if (report)
            GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("The GPU conversion failed: %s", reason.c_str()), (nullptr));
        return GST_FLOW_ERROR;
    }
    *out = f.buffer;
    return GST_FLOW_OK;
}

// Every picture in flight pushed downstream in order (or, `push` false, dropped).
GstFlowReturn Drain(TalvekOglConvert* self, bool push)
{
    TalvekOglConvertImpl& d = *self->impl;
    GstFlowReturn result = GST_FLOW_OK;
    while (!d.flight.empty()) {
        InFlight f = std::move(d.flight.front());
        d.flight.pop_front();
        GstBuffer* buffer = nullptr;
        const GstFlowReturn done = Complete(self, std::move(f), &buffer, push);
        if (done != GST_FLOW_OK) {
            result = done;
            // The loop goes on after a failure, as the remaining tasks, maps and buffers must be
            // released too.
            continue;
        }
        // Once anything has failed, later pictures are still completed but dropped, and the caller
        // gets the failure. gst_pad_push takes the buffer's reference whatever it returns, so only
        // the other branch unrefs.
        if (push && result == GST_FLOW_OK)
            result = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buffer);
        else
            gst_buffer_unref(buffer);
    }
    return result;
}

// The held formats a caps structure's "format" field names (every held one where it names none).
std::vector<GstVideoFormat> FormatsOf(const GstStructure* s)
{
    const GValue* v = gst_structure_get_value(s, "format");
    if (!v)
        return Gst::HeldFormats();
    // Names the library does not hold are skipped. The result may be empty, and TransformCaps then
    // gives nothing for that structure.
    std::vector<GstVideoFormat> formats;
    const auto add = [&](const GValue* one) {
        if (!G_VALUE_HOLDS_STRING(one))
            return;
        const GstVideoFormat f = gst_video_format_from_string(g_value_get_string(one));
        if (Gst::FormatOf(f) != PixFmt::None)
            formats.push_back(f);
    };
    if (GST_VALUE_HOLDS_LIST(v))
        for (guint i = 0; i < gst_value_list_get_size(v); ++i)
            add(gst_value_list_get_value(v, i));
    else
        add(v);
    return formats;
}

void SetFormats(GstStructure* s, const std::vector<GstVideoFormat>& formats)
{
    GValue list = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_LIST);
    for (GstVideoFormat f : formats) {
        GValue name = G_VALUE_INIT;
        g_value_init(&name, G_TYPE_STRING);
        g_value_set_string(&name, gst_video_format_to_string(f));
        // Takes `name` over, so no g_value_unset follows; gst_structure_take_value does the same
        // with the list.
        gst_value_list_append_and_take_value(&list, &name);
    }
    gst_structure_take_value(s, "format", &list);
}

// The formats on the other side of formats `from` (all of one kind): an
// unused byte gives no alpha, so it goes only into outputs without alpha,
// and an output with alpha is made from none of them.
std::vector<GstVideoFormat> OtherSide(GstPadDirection direction, bool unusedOrAlpha)
{
    // For RGBx on the sink side the answer is each held format without alpha, RGBx itself among
    // them. For RGBA on the source side it is all but the four with an unused byte. With
    // `unusedOrAlpha` false nothing is left out.
    std::vector<GstVideoFormat> other;
    for (GstVideoFormat f : Gst::HeldFormats())
        if (!unusedOrAlpha || (direction == GST_PAD_SINK ? !Gst::HasAlpha(f) : !Gst::HasUnusedByte(f)))
            other.push_back(f);
    return other;
}

GstCaps* TransformCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps, GstCaps* filter)
{
    // Read once, so that the whole answer is built for one orientation even if the property
    // changes meanwhile.
    const bool swaps = Ogl::SwapsAxes(Impl(trans).Orientation());
    GstCaps* result = gst_caps_new_empty();
    // Each structure gives up to four: for each kind of format, the same picture and then any
    // size. Their order is the order of preference.
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        // HostFrame maps the planes for the CPU, so only system memory, or features left open, is
        // taken.
        if (!gst_caps_features_is_any(features) &&
            !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY))
            continue;
        // The structure's formats in two kinds: those whose other side is
        // limited (an input's unused byte, an output's alpha) and the rest.
        std::vector<GstVideoFormat> kinds[2];
        // The bool is the index. Sink caps of I420 and RGBx put I420 in kinds[0] and RGBx in
        // kinds[1].
        for (GstVideoFormat f : FormatsOf(s))
            kinds[direction == GST_PAD_SINK ? Gst::HasUnusedByte(f) : Gst::HasAlpha(f)].push_back(f);
        for (int kind = 0; kind < 2; ++kind) {
            if (kinds[kind].empty())
                continue;
            // The same picture first (what passes through when nothing else is
            // asked), turned where the element turns it; then any format and size.
            GstStructure* same = gst_structure_copy(s);
            // The two sides may differ in colour and chroma site; left in, these fields would tie
            // the other side to this side's values. FixateColour chooses them later.
            gst_structure_remove_fields(same, "colorimetry", "chroma-site", nullptr);
            SetFormats(same, kinds[kind]);
            if (swaps) {
                const GValue* w = gst_structure_get_value(s, "width");
                const GValue* h = gst_structure_get_value(s, "height");
                if (w && h) {
                    // Both values are read from `s`, not from `same`, which changes as it is
                    // written: 1920x1080 becomes 1080x1920.
                    gst_structure_set_value(same, "width", h);
                    gst_structure_set_value(same, "height", w);
                }
                gint n, d;
                // A pixel turned by a quarter has its aspect inverted: 64/45 becomes 45/64.
                if (gst_structure_get_fraction(s, "pixel-aspect-ratio", &n, &d))
                    gst_structure_set(same, "pixel-aspect-ratio", GST_TYPE_FRACTION, d, n, nullptr);
            }
            // Copied from `same`, so the frame rate and other fields still bind the two sides;
            // format, size and pixel aspect are opened below.
            GstStructure* any = gst_structure_copy(same);
            SetFormats(any, OtherSide(direction, kind == 1));
            gst_structure_set(any, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT,
                              nullptr);
            // An absent field already allows any value in an intersection, so it is not added.
            if (gst_structure_has_field(any, "pixel-aspect-ratio"))
                gst_structure_set(any, "pixel-aspect-ratio", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT, G_MAXINT, 1, nullptr);
            // Interlaced pictures keep their rows: scaled down the picture, the
            // two fields' lines would be mixed (deinterlace first to scale).
            const char* interlace = gst_structure_get_string(s, "interlace-mode");
            if (interlace && g_strcmp0(interlace, "progressive") != 0 && gst_structure_get_value(same, "height"))
                gst_structure_set_value(any, "height", gst_structure_get_value(same, "height"));
            // The caps take both the structure and the copied features, so neither is freed here.
            gst_caps_append_structure_full(result, same, gst_caps_features_copy(features));
            gst_caps_append_structure_full(result, any, gst_caps_features_copy(features));
        }
    }
    if (filter) {
        // GST_CAPS_INTERSECT_FIRST keeps the order of the first caps, so the filter's preference
        // goes before this element's.
        GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = both;
    }
    return result;
}

gint64 Gcd(gint64 a, gint64 b)
{
    // std::gcd(0, 0) is 0; giving 1 instead keeps the caller's divisions defined.
    return std::gcd(a, b) == 0 ? 1 : std::gcd(a, b);
}

int ClampToInt(gint64 v)
{
    // Caps need at least 1: a side or fraction part that came out as 0 becomes 1, and one beyond
    // an int becomes G_MAXINT.
    return static_cast<int>(std::clamp<gint64>(v, 1, G_MAXINT));
}

// The output's size and pixel aspect where the caps leave them open: the
// input's display aspect kept (turned where the element turns the
// picture), its height kept where neither side is asked.
void FixateSize(const GstStructure* in, GstStructure* out, bool swaps)
{
    gint fromW = 0, fromH = 0, fromN = 1, fromD = 1;
    // Without the input's size there is no aspect to keep; gst_caps_fixate at the end of
    // FixateCaps settles what is open.
    if (!gst_structure_get_int(in, "width", &fromW) || !gst_structure_get_int(in, "height", &fromH))
        return;
    if (!gst_structure_get_fraction(in, "pixel-aspect-ratio", &fromN, &fromD) || fromN <= 0 || fromD <= 0)
        fromN = fromD = 1;
    if (swaps) {
        // From here on the input is seen as it looks after the turn: 1920x1080 counts as
        // 1080x1920, with the pixel aspect inverted to match.
        std::swap(fromW, fromH);
        std::swap(fromN, fromD);
    }
    // The display aspect darN / darD.
    gint64 darN = gint64{fromW} * fromN, darD = gint64{fromH} * fromD;
    // 1920x1080 with square pixels has the divisor 120, which leaves 16/9. The reduced numbers
    // also keep the products below small.
    const gint64 g = Gcd(darN, darD);
    darN /= g;
    darD /= g;
    gint w = 0, h = 0;
    const bool wFixed = gst_structure_get_int(out, "width", &w);
    const bool hFixed = gst_structure_get_int(out, "height", &h);
    const GValue* par = gst_structure_get_value(out, "pixel-aspect-ratio");
    if (wFixed && hFixed) {
        if (par && !gst_value_is_fixed(par)) {
            // With both sides fixed, only the pixel aspect can still keep the display aspect. For
            // 16/9 into 720x576: 16 * 576 / (9 * 720) = 9216/6480, which the divisor 144 reduces
            // to 64/45.
            gint64 n = darN * h, d = darD * w;
            const gint64 k = Gcd(n, d);
            gst_structure_fixate_field_nearest_fraction(out, "pixel-aspect-ratio", ClampToInt(n / k), ClampToInt(d / k));
        }
        return;
    }
    // Settled before the sides, because the formulas for width and height use it. The input's own
    // pixel aspect is the one aimed at.
    if (par && !gst_value_is_fixed(par))
        gst_structure_fixate_field_nearest_fraction(out, "pixel-aspect-ratio", fromN, fromD);
    gint toN = 1, toD = 1;
    // Where the caps name no pixel aspect, pixels count as square.
    if (!gst_structure_get_fraction(out, "pixel-aspect-ratio", &toN, &toD) || toN <= 0 || toD <= 0)
        toN = toD = 1;
    // width * toN / (height * toD) = darN / darD
    auto heightFor = [&](gint64 width) { return (width * toN * darD + toD * darN / 2) / (toD * darN); };
    // In both formulas half the divisor is added first, so the division rounds to nearest. At 16/9
    // with square pixels a width of 1280 gives (11520 + 8) / 16 = 720, and a height of 480 gives
    // (7680 + 4) / 9 = 853.
    auto widthFor = [&](gint64 height) { return (height * toD * darN + toN * darD / 2) / (toN * darD); };
    if (wFixed) {
        gst_structure_fixate_field_nearest_int(out, "height", ClampToInt(heightFor(w)));
    } else if (hFixed) {
        gst_structure_fixate_field_nearest_int(out, "width", ClampToInt(widthFor(h)));
    } else {
        // The height goes first and is read back, as the caps may not allow the input's. The width
        // is then worked out from the height that was really set.
        gst_structure_fixate_field_nearest_int(out, "height", fromH);
        gst_structure_get_int(out, "height", &h);
        gst_structure_fixate_field_nearest_int(out, "width", ClampToInt(widthFor(h)));
        gst_structure_get_int(out, "width", &w);
        if (w != widthFor(h))
            gst_structure_fixate_field_nearest_int(out, "height", ClampToInt(heightFor(w)));
    }
}

// The output's colorimetry where the caps leave it open: the input's where
// the output can hold it; RGB full range; YUV made from RGB by BT.709 from
// 720 lines up, else BT.601; HDR into 8 bits tone-mapped to SDR BT.709
// unless the element keeps HDR.
void FixateColour(TalvekOglConvertImpl& d, GstCaps* inCaps, GstStructure* out)
{
    const GValue* given = gst_structure_get_value(out, "colorimetry");
    // A colorimetry the caps already fix is kept.
    if (given && gst_value_is_fixed(given))
        return;
    GstVideoInfo in;
    if (!gst_video_info_from_caps(&in, inCaps))
        return;
    Proc::ColourDescription colour;
    std::string reason;
    if (!Gst::ColourOf(in, colour, reason))
        return; // the caps are refused when set
    const GstVideoFormat format = gst_video_format_from_string(gst_structure_get_string(out, "format"));
    const GstVideoFormatInfo* outInfo = gst_video_format_get_info(format);
    if (!outInfo)
        return;
    const bool inRgb = GST_VIDEO_INFO_IS_RGB(&in);
    const bool outRgb = GST_VIDEO_FORMAT_INFO_IS_RGB(outInfo);
    const bool outGrey = GST_VIDEO_FORMAT_INFO_IS_GRAY(outInfo);
    Proc::ColourDescription result = colour;
    if (outRgb) {
        result.range = Proc::ColourRange::Full;
    } else if (inRgb) {
        gint height = 0;
        gst_structure_get_int(out, "height", &height);
        // RGB has no YUV matrix to carry over, so the output's height decides: 1080 gives BT.709,
        // 576 gives BT.601.
        result.matrix = height >= 720 ? Proc::ColourMatrix::BT709 : Proc::ColourMatrix::BT601;
        result.range = outGrey ? Proc::ColourRange::Full : Proc::ColourRange::Limited;
    }
    int tone;
    {
        std::lock_guard l(d.lock);
        tone = d.tone;
    }
    // The depth of component 0 decides: PQ into 8-bit NV12 is described as BT.709 SDR, while PQ
    // into 10-bit P010 stays PQ.
    if (colour.Hdr() && GST_VIDEO_FORMAT_INFO_DEPTH(outInfo, 0) <= 8 && tone != kToneNone) {
        result.transfer = Proc::ColourTransfer::BT709;
        result.primaries = Proc::ColourPrimaries::BT709;
        if (!outRgb)
            result.matrix = Proc::ColourMatrix::BT709;
    }
    GstVideoColorimetry colorimetry;
    GstVideoChromaSite site;
    Gst::DescribeColour(result, format, colorimetry, site);
    // The input's own words where nothing changes (BT.2020's transfer keeps its name).
    if (result == colour && inRgb == outRgb)
        colorimetry = in.colorimetry;
    gchar* text = gst_video_colorimetry_to_string(&colorimetry);
    if (text)
        gst_structure_set(out, "colorimetry", G_TYPE_STRING, text, nullptr);
    g_free(text);
    // A chroma site says something only where chroma has fewer samples than luma: w_sub[1] is 1
    // for 4:2:0 and 4:2:2, and 0 for 4:4:4.
    const bool subsampled = !outRgb && !outGrey && (outInfo->w_sub[1] != 0 || outInfo->h_sub[1] != 0);
    const GValue* givenSite = gst_structure_get_value(out, "chroma-site");
    if (subsampled && !(givenSite && gst_value_is_fixed(givenSite))) {
        gchar* siteText = gst_video_chroma_site_to_string(site);
        if (siteText)
            gst_structure_set(out, "chroma-site", G_TYPE_STRING, siteText, nullptr);
        g_free(siteText);
    }
}

GstCaps* FixateCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps, GstCaps* othercaps)
{
    TalvekOglConvertImpl& d = Impl(trans);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    const char* inFormat = gst_structure_get_string(in, "format");
    // The first structure that can keep the input's format, else the first.
    guint chosen = 0;
    bool keepsFormat = false;
    for (guint i = 0; inFormat && i < gst_caps_get_size(othercaps); ++i) {
        // Fixating changes a structure, so the trial runs on a copy and othercaps stays whole for
        // gst_caps_copy_nth.
        GstStructure* probe = gst_structure_copy(gst_caps_get_structure(othercaps, i));
        // The fixation may settle on another format of the list, so its result is compared with
        // the input's before the structure is chosen.
        if (gst_structure_fixate_field_string(probe, "format", inFormat) &&
            g_strcmp0(gst_structure_get_string(probe, "format"), inFormat) == 0) {
            chosen = i;
            keepsFormat = true;
            gst_structure_free(probe);
            break;
        }
        gst_structure_free(probe);
    }
    GstCaps* result = gst_caps_copy_nth(othercaps, chosen);
    // The base gives its reference to othercaps away with the call, so it is dropped here once the
    // copy is made.
    gst_caps_unref(othercaps);
    GstStructure* out = gst_caps_get_structure(result, 0);
    if (keepsFormat)
        gst_structure_fixate_field_string(out, "format", inFormat);
    else
        gst_structure_fixate_field(out, "format");
    // Size before colour: FixateColour reads the output's height to choose a matrix.
    FixateSize(in, out, Ogl::SwapsAxes(d.Orientation()));
    // Only in this direction is `caps` the input's, which the colour rules start from.
    if (direction == GST_PAD_SINK)
        FixateColour(d, caps, out);
    return gst_caps_fixate(result);
}

gboolean SetInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out)
{
    auto* self = TALVEK_OGL_CONVERT(filter);
    auto* trans = GST_BASE_TRANSFORM(filter);
    TalvekOglConvertImpl& d = *self->impl;
    // The pictures of the caps before are pushed with those caps.
    Drain(self, true);
    // Gone before anything below can fail, so after a failure GenerateOutput finds no stage and
    // refuses buffers rather than using one planned for other caps.
    d.stage.reset();
    Proc::ColourDescription inColour, outColour;
    std::string reason;
    // The || stops at the first side that fails, so `reason` speaks of that side.
    if (!Gst::ColourOf(*in, inColour, reason) || !Gst::ColourOf(*out, outColour, reason)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("The library does not hold %s", reason.c_str()), (nullptr));
        return FALSE;
    }
    Tool::GpuSettings s;
    s.input = Gst::FormatOf(GST_VIDEO_INFO_FORMAT(in));
    s.output = Gst::FormatOf(GST_VIDEO_INFO_FORMAT(out));
    s.width = GST_VIDEO_INFO_WIDTH(in);
    s.height = GST_VIDEO_INFO_HEIGHT(in);
    s.outWidth = GST_VIDEO_INFO_WIDTH(out);
    s.outHeight = GST_VIDEO_INFO_HEIGHT(out);
    // Read before the block below takes the lock, as Orientation() takes the same lock itself.
    const Ogl::Orientation orientation = d.Orientation();
    {
        std::lock_guard l(d.lock);
        s.filter = d.filter;
        // Keeping HDR is settled in the caps by FixateColour. Where the caps ask for SDR all the
        // same, the stage clips.
        s.tone = d.tone == kToneNone ? Proc::ToneCurve::Clip : static_cast<Proc::ToneCurve>(d.tone);
        s.dither = d.dither;
    }
    Tool::Orient(s, orientation);
    s.inColour = inColour;
    s.outColour = outColour;
    // Filter, tone and dither are not compared: with format, size, orientation and colour all
    // equal there is nothing for them to act on.
    const bool same = GST_VIDEO_INFO_FORMAT(in) == GST_VIDEO_INFO_FORMAT(out) && s.width == s.outWidth &&
                      s.height == s.outHeight && orientation == Ogl::Orientation::Identity &&
                      inColour == outColour;
    gst_base_transform_set_passthrough(trans, same);
    // Passthrough needs neither a stage nor the worker, so it works even where the checks below
    // would fail.
    if (same)
        return TRUE;
    // holdsManager is set on the way to READY; the second test catches a worker that was stopped
    // since.
    if (!d.holdsManager || !Ogl::OglManager::GetInstance().IsInitialized()) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("No OpenGL context for the conversion"), (nullptr));
        return FALSE;
    }
    const uint64_t largest = Ogl::OglManager::GetInstance().GetMaximumTextureSize();
    // Each side is tested by itself, the output's as well as the input's: enlarging a small
    // picture can go past the limit too.
    for (int side : {s.width, s.height, s.outWidth, s.outHeight})
        if (static_cast<uint64_t>(side) > largest) {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("%dx%d to %dx%d is beyond this driver's textures (at most %llux%llu)", s.width, s.height,
                               s.outWidth, s.outHeight, static_cast<unsigned long long>(largest),
                               static_cast<unsigned long long>(largest)),
                              (nullptr));
            return FALSE;
        }
    // A C++ exception must not travel through GStreamer's C code, so it ends here as an element
    // error and a refused negotiation.
    try {
        d.stage = std::make_unique<Tool::GpuStage>(s);
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("The conversion cannot be planned"), ("%s", e.what()));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "%s %dx%d -> %s %dx%d (%s), %s -> %s", gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(in)),
                    s.width, s.height, gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(out)), s.outWidth,
                    s.outHeight, Ogl::OrientationName(orientation), inColour.Name().c_str(), outColour.Name().c_str());
    return TRUE;
}

GstFlowReturn GenerateOutput(GstBaseTransform* trans, GstBuffer** outbuf)
{
    auto* self = TALVEK_OGL_CONVERT(trans);
    TalvekOglConvertImpl& d = *self->impl;
    *outbuf = nullptr;
    // The base leaves the input in queued_buf. Taking it and clearing the field makes this
    // function the owner, so each path below passes the buffer on or unrefs it.
    GstBuffer* inbuf = trans->queued_buf;
    trans->queued_buf = nullptr;
    // The base calls again after each output it gets; an empty call without an output ends its
    // loop.
    if (!inbuf)
        return GST_FLOW_OK;
    if (gst_base_transform_is_passthrough(trans)) {
        *outbuf = inbuf;
        return GST_FLOW_OK;
    }
    // SetInfo has not run for these caps, or it failed.
    if (!d.stage) {
        gst_buffer_unref(inbuf);
        GST_ELEMENT_ERROR(self, CORE, NOT_IMPLEMENTED, ("A buffer came before the caps"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstBuffer* out = nullptr;
    // The base's method takes a buffer from the negotiated pool and copies the input's metadata
    // onto it. Each output therefore carries its own input's timestamps, although it leaves one
    // picture later.
    const GstFlowReturn prepared =
        GST_BASE_TRANSFORM_CLASS(talvek_ogl_convert_parent_class)->prepare_output_buffer(trans, inbuf, &out);
    if (prepared != GST_FLOW_OK || !out) {
        gst_buffer_unref(inbuf);
        return prepared == GST_FLOW_OK ? GST_FLOW_ERROR : prepared;
    }
    auto* filter = GST_VIDEO_FILTER(trans);
    try {
        // Declared inside the try, so on an exception its frames are destroyed before the handler
        // unrefs the buffers. f.buffer is a plain pointer, so `out` is unreffed once, in the
        // handler.
        InFlight f;
        f.buffer = out;
        f.in = std::make_unique<Gst::HostFrame>(inbuf, filter->in_info, false);
        f.out = std::make_unique<Gst::HostFrame>(out, filter->out_info, true);
        f.task = d.stage->Submit(f.in->Frame(), f.out->Frame());
        d.flight.push_back(std::move(f));
    } catch (const std::exception& e) {
        gst_buffer_unref(inbuf);
        gst_buffer_unref(out);
        const std::string what = e.what();
        GST_ELEMENT_ERROR(self, LIBRARY, FAILED,
                          ("The picture could not be given to the GPU: %s", what.substr(0, what.find('\n')).c_str()),
                          (nullptr));
        return GST_FLOW_ERROR;
    }
    // The map keeps its own reference to the input, so the pixels stay valid until the HostFrame
    // unmaps them.
    gst_buffer_unref(inbuf);
    // The picture before goes out once this one is queued behind it.
    if (d.flight.size() < 2)
        return GST_FLOW_OK;
    // Picture 1 brings nothing out; picture 2 brings out picture 1, and so on. Waiting for the
    // older one while the newer is already submitted keeps the GPU busy.
    InFlight oldest = std::move(d.flight.front());
    d.flight.pop_front();
    return Complete(self, std::move(oldest), outbuf);
}

// Columns of padding that make rows of `info` a whole number of pixels
// apart: RGB and BGR at GStreamer's four-byte strides are so only for widths
// that are multiples of 4. The pools the element proposes and uses pad them,
// so the library reads and writes those buffers in place.
guint WholePixelPadding(const GstVideoInfo& info)
{
    const GstVideoFormat f = GST_VIDEO_INFO_FORMAT(&info);
    if (f != GST_VIDEO_FORMAT_RGB && f != GST_VIDEO_FORMAT_BGR)
        return 0;
    // At a width of 1918 a row has 5754 bytes, rounded up to 5756, which is no multiple of 3. Two
    // more columns make 1920, or 5760 bytes, a multiple of both 3 and 4. The outer % 4 turns a
    // result of 4 into 0 for widths that fit already.
    return (4 - GST_VIDEO_INFO_WIDTH(&info) % 4) % 4;
}

// A video pool's configuration with rows padded by `padding` columns, its
// buffers carrying the video meta that says so; the buffers' size back.
bool PadPool(GstBufferPool* pool, const GstVideoInfo& info, guint padding, guint& size)
{
    // This is a copy the function owns. gst_buffer_pool_set_config takes it over, so only the
    // early return frees it.
    GstStructure* config = gst_buffer_pool_get_config(pool);
    GstCaps* caps = nullptr;
    guint min = 0, max = 0;
    gst_buffer_pool_config_get_params(config, &caps, nullptr, &min, &max);
    GstVideoAlignment alignment;
    gst_video_alignment_reset(&alignment);
    alignment.padding_right = padding;
    GstVideoInfo padded = info;
    // Works out strides and size with the padding included, so the size set below has room for the
    // wider rows.
    if (!gst_video_info_align(&padded, &alignment)) {
        gst_structure_free(config);
        return false;
    }
    size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&padded));
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    // The pool heeds the alignment set below only with this option on, and it needs the video meta
    // option beside it.
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
    gst_buffer_pool_config_set_video_alignment(config, &alignment);
    return gst_buffer_pool_set_config(pool, config);
}

// Upstream is offered a pool of buffers it can fill and the library read in place.
gboolean ProposeAllocation(GstBaseTransform* trans, GstQuery* decideQuery, GstQuery* query)
{
    // The base goes first, since it puts the pool into the query that is padded afterwards.
    if (!GST_BASE_TRANSFORM_CLASS(talvek_ogl_convert_parent_class)->propose_allocation(trans, decideQuery, query))
        return FALSE;
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps) || gst_query_get_n_allocation_pools(query) == 0)
        return TRUE;
    const guint padding = WholePixelPadding(info);
    if (!padding)
        return TRUE;
    GstBufferPool* pool = nullptr;
    guint size = 0, min = 0, max = 0;
    // Gives a reference to the pool, which is dropped before returning.
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    // If the pool cannot align or refuses the configuration, the query keeps its values. Unpadded
    // rows still work: HostFrame takes them through a copy.
    if (pool && gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT) &&
        PadPool(pool, info, padding, size))
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    if (pool)
        gst_object_unref(pool);
    return TRUE;
}

// The output's pool: downstream's, or the base's; for RGB rows that would
// not be a whole number of pixels apart, a video pool of padded rows where
// downstream reads the video meta.
gboolean DecideAllocation(GstBaseTransform* trans, GstQuery* query)
{
    // Asked before the base takes the memory's metas out of the query.
    const bool metas = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    if (!GST_BASE_TRANSFORM_CLASS(talvek_ogl_convert_parent_class)->decide_allocation(trans, query))
        return FALSE;
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo info;
    // Downstream must read the video meta. Without it, RGB rows 1918 wide would be read 5756 bytes
    // apart where they lie 5760 apart, and the picture would come out slanted.
    if (!metas || !caps || !gst_video_info_from_caps(&info, caps) || gst_query_get_n_allocation_pools(query) == 0)
        return TRUE;
    const guint padding = WholePixelPadding(info);
    if (!padding)
        return TRUE;
    GstBufferPool* pool = nullptr;
    guint size = 0, min = 0, max = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    if (!pool || !gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT)) {
        if (pool)
            gst_object_unref(pool);
        // The new pool gets the caps and the old limits first, because PadPool starts from the
        // configuration a pool already has.
        pool = gst_video_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), min, max);
        gst_buffer_pool_set_config(pool, config);
    }
    if (PadPool(pool, info, padding, size))
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    gst_object_unref(pool);
    return TRUE;
}

// Never called: GenerateOutput does the work, two pictures in flight. Its
// presence tells the video filter base that the output is a buffer of its
// own, never the input written in place.
GstFlowReturn TransformFrame(GstVideoFilter* filter, GstVideoFrame*, GstVideoFrame*)
{
    GST_ELEMENT_ERROR(filter, CORE, NOT_IMPLEMENTED, ("talvekoglconvert converts in GenerateOutput"), (nullptr));
    return GST_FLOW_ERROR;
}

gboolean SinkEvent(GstBaseTransform* trans, GstEvent* event)
{
    auto* self = TALVEK_OGL_CONVERT(trans);
    TalvekOglConvertImpl& d = *self->impl;
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
    case GST_EVENT_GAP:
    case GST_EVENT_SEGMENT_DONE:
        // The queued pictures come before this event in the stream, so they are pushed before the
        // base forwards it; after EOS downstream would refuse them.
        Drain(self, true);
        break;
    case GST_EVENT_FLUSH_STOP:
        // These pictures belong to the time before the flush. They are still completed, so that
        // the tasks and maps are released, but not pushed.
        Drain(self, false);
        break;
    case GST_EVENT_TAG: {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        gchar* orientation = nullptr;
        if (tags && gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation)) {
            GstVideoOrientationMethod method;
            bool changed = false;
            if (MethodOfTag(orientation, method)) {
                std::lock_guard l(d.lock);
                // A new negotiation is worth it only when the tag differs and AUTO makes it count.
                // The method is stored in either case.
                changed = d.tagMethod != method && d.method == GST_VIDEO_ORIENTATION_AUTO;
                d.tagMethod = method;
            }
            g_free(orientation);
            // A quarter turn exchanges width and height, so the output caps have to be worked out
            // again.
            if (changed)
                gst_base_transform_reconfigure_src(trans);
        }
        break;
    }
    default:
        break;
    }
    // Last, because the base takes the event over, and `tags` above is only borrowed from it.
    return GST_BASE_TRANSFORM_CLASS(talvek_ogl_convert_parent_class)->sink_event(trans, event);
}

gboolean Query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query)
{
    const gboolean answered = GST_BASE_TRANSFORM_CLASS(talvek_ogl_convert_parent_class)->query(trans, direction, query);
    // Each picture leaves once the next has come: one frame of latency.
    if (answered && direction == GST_PAD_SRC && GST_QUERY_TYPE(query) == GST_QUERY_LATENCY &&
        !gst_base_transform_is_passthrough(trans)) {
        const GstVideoInfo& in = GST_VIDEO_FILTER(trans)->in_info;
        // A rate of 0 gives no frame duration, so the latency is then left as it was.
        if (GST_VIDEO_INFO_FPS_N(&in) > 0) {
            gboolean live;
            GstClockTime min, max;
            gst_query_parse_latency(query, &live, &min, &max);
            // At 25/1 this is 1 s * 1 / 25 = 40 ms, added to the minimum and to a bounded maximum.
            const GstClockTime frame =
                gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(&in), GST_VIDEO_INFO_FPS_N(&in));
            // GST_CLOCK_TIME_NONE means no upper bound and is the largest 64-bit value; adding to
            // it would wrap round to a small one.
            gst_query_set_latency(query, live, min + frame, max == GST_CLOCK_TIME_NONE ? max : max + frame);
        }
    }
    return answered;
}

gboolean Stop(GstBaseTransform* trans)
{
    auto* self = TALVEK_OGL_CONVERT(trans);
    // Dropped rather than pushed, as the pads are shutting down. This has to come before the
    // reset, since Complete hands each task back to the stage.
    Drain(self, false);
    self->impl->stage.reset();
    return TRUE;
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition)
{
    auto* self = TALVEK_OGL_CONVERT(element);
    TalvekOglConvertImpl& d = *self->impl;
    // The worker is acquired before the base goes up, so that a missing OpenGL context fails the
    // state change at once instead of the first caps.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        std::string reason;
        if (!AcquireManager(reason)) {
            GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("No OpenGL context could be created: %s", reason.c_str()),
                              (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        d.holdsManager = true;
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(talvek_ogl_convert_parent_class)->change_state(element, transition);
    // Besides the way down this covers a step to READY the base refused after the worker was
    // acquired; otherwise the count would stay one too high. holdsManager makes sure of a single
    // release.
    if ((transition == GST_STATE_CHANGE_READY_TO_NULL || (ret == GST_STATE_CHANGE_FAILURE &&
                                                           transition == GST_STATE_CHANGE_NULL_TO_READY)) &&
        d.holdsManager) {
        // The stage goes while the worker still runs.
        d.stage.reset();
        d.holdsManager = false;
        ReleaseManager();
    }
    return ret;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param)
{
    TalvekOglConvertImpl& d = *TALVEK_OGL_CONVERT(object)->impl;
    {
        std::lock_guard l(d.lock);
        switch (id) {
        case PROP_FILTER: d.filter = static_cast<Ogl::ScaleFilter>(g_value_get_enum(value)); break;
        case PROP_TONEMAP: d.tone = g_value_get_enum(value); break;
        case PROP_DITHER: d.dither = g_value_get_boolean(value); break;
        case PROP_VIDEO_DIRECTION: d.method = static_cast<GstVideoOrientationMethod>(g_value_get_enum(value)); break;
        // Returns from here, past the renegotiation below, as no setting has changed.
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); return;
        }
    }
    // Orientation and tone go into the caps that TransformCaps and FixateCaps answer with, so a
    // changed property asks for a new negotiation.
    gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(object));
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* param)
{
    TalvekOglConvertImpl& d = *TALVEK_OGL_CONVERT(object)->impl;
    std::lock_guard l(d.lock);
    switch (id) {
    case PROP_FILTER: g_value_set_enum(value, static_cast<gint>(d.filter)); break;
    case PROP_TONEMAP: g_value_set_enum(value, d.tone); break;
    case PROP_DITHER: g_value_set_boolean(value, d.dither); break;
    case PROP_VIDEO_DIRECTION: g_value_set_enum(value, d.method); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
    }
}

void Finalize(GObject* object)
{
    auto* self = TALVEK_OGL_CONVERT(object);
    // GStreamer wants an element in NULL before its last reference goes, so by now Stop has
    // emptied the queue and ChangeState has released the worker.
    delete self->impl;
    self->impl = nullptr;
    // Chained up last, since the parent's finalize ends the instance that `self` points to.
    G_OBJECT_CLASS(talvek_ogl_convert_parent_class)->finalize(object);
}

} // namespace

static void talvek_ogl_convert_class_init(TalvekOglConvertClass* klass)
{
    // Done first, so that an error logged while the worker starts is already there for
    // AcquireManager to report.
    Gst::SetUpLibraryLog();
    auto* object = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* trans = GST_BASE_TRANSFORM_CLASS(klass);
    auto* filter = GST_VIDEO_FILTER_CLASS(klass);
    object->set_property = SetProperty;
    object->get_property = GetProperty;
    object->finalize = Finalize;
    g_object_class_install_property(
        object, PROP_FILTER,
        g_param_spec_enum("filter", "Filter", "The resampling filter where the picture is scaled", FilterType(),
                          static_cast<gint>(Ogl::ScaleFilter::Bicubic),
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        object, PROP_TONEMAP,
        g_param_spec_enum("tonemap", "Tone mapping",
                          "The curve that brings HDR (PQ, HLG) into an SDR output, on max(R, G, B) in linear light; "
                          "none keeps HDR where the output can carry it",
                          ToneType(), static_cast<gint>(Proc::ToneCurve::Bt2390),
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        object, PROP_DITHER,
        g_param_spec_boolean("dither", "Dither",
                             "Ordered dithering (a 16x16 Bayer matrix) where the depth drops; off: rounded to nearest",
                             TRUE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    // The property is declared by the GstVideoDirection interface, so it is overridden here, not
    // installed anew.
    g_object_class_override_property(object, PROP_VIDEO_DIRECTION, "video-direction");

    gst_element_class_set_static_metadata(element, "talvek-ogl video converter", "Filter/Converter/Video/Scaler",
                                          "Converts, scales and turns raw video on the GPU, colour exact to the "
                                          "standards' formulas; one OpenGL worker for the whole process",
                                          "talvek-ogl developers");
    GstCaps* caps = gst_caps_from_string(CapsText().c_str());
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    // The pad templates keep references of their own.
    gst_caps_unref(caps);
    element->change_state = ChangeState;

    trans->transform_caps = TransformCaps;
    trans->fixate_caps = FixateCaps;
    // Takes the place of the base's one-in, one-out step, which is what lets a picture be held
    // back.
    trans->generate_output = GenerateOutput;
    trans->sink_event = SinkEvent;
    trans->query = Query;
    trans->propose_allocation = ProposeAllocation;
    trans->decide_allocation = DecideAllocation;
    trans->stop = Stop;
    // Equal caps do not mean there is nothing to do: turning by 180 degrees leaves the caps as
    // they are. SetInfo decides instead.
    trans->passthrough_on_same_caps = FALSE;
    filter->set_info = SetInfo;
    filter->transform_frame = TransformFrame;
    // Marks the element's own enum types as part of the plugin's interface, so GStreamer's
    // documentation tools list their values.
    gst_type_mark_as_plugin_api(FilterType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(ToneType(), static_cast<GstPluginAPIFlags>(0));
}

static void talvek_ogl_convert_init(TalvekOglConvert* self)
{
    self->impl = new TalvekOglConvertImpl;
}

gboolean talvek_ogl_convert_register(GstPlugin* plugin)
{
    // GST_RANK_NONE keeps autopluggers from choosing the element; a pipeline has to name it.
    return gst_element_register(plugin, "talvekoglconvert", GST_RANK_NONE, TALVEK_TYPE_OGL_CONVERT);
}
