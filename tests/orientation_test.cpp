// The orientations as a group: composition, inverses, and which swap the axes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Proc/OglManager/Orientation.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// The orientation helpers are checked first against a table of known pairs, then by rules that
// must hold for each of these eight values. Then(a, b) applies a first and b second. SourceOf goes
// the other way, from a point of the turned picture back to its place in the source, both in
// coordinates from 0 to 1.
constexpr Orientation kAll[] = {Orientation::Identity, Orientation::Rotate90,  Orientation::Rotate180,
                                Orientation::Rotate270, Orientation::FlipH,     Orientation::FlipV,
                                Orientation::Transpose, Orientation::Transverse};

} // namespace

TEST(Orientation, TurnsAndMirrorsComposeAsTheSquaresSymmetries)
{
    struct Case {
        Orientation first, second, both;
    };
    // Order matters: Rotate90 then FlipH is Transpose, while FlipH then Rotate90 is Transverse, so
    // swapped arguments would fail here.
    const Case cases[] = {
        {Orientation::Rotate90, Orientation::Rotate90, Orientation::Rotate180},
        {Orientation::Rotate90, Orientation::Rotate180, Orientation::Rotate270},
        {Orientation::Rotate270, Orientation::Rotate90, Orientation::Identity},
        {Orientation::FlipH, Orientation::FlipV, Orientation::Rotate180},
        // A transpose is a quarter turn clockwise, then a mirror left to right.
        {Orientation::Rotate90, Orientation::FlipH, Orientation::Transpose},
        {Orientation::Rotate90, Orientation::FlipV, Orientation::Transverse},
        {Orientation::Transpose, Orientation::Transverse, Orientation::Rotate180},
        {Orientation::FlipH, Orientation::Rotate90, Orientation::Transverse},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Then(c.first, c.second), c.both) << OrientationName(c.first) << " then " << OrientationName(c.second);
    for (const Orientation o : kAll) {
        EXPECT_EQ(Then(o, Inverse(o)), Orientation::Identity) << OrientationName(o);
        EXPECT_EQ(Then(Orientation::Identity, o), o);
        EXPECT_EQ(SwapsAxes(o), o == Orientation::Rotate90 || o == Orientation::Rotate270 ||
                                    o == Orientation::Transpose || o == Orientation::Transverse);
    }
    // Where a corner goes: the top-left sample of a quarter turn clockwise is
    // the source's bottom-left.
    float s = 0, t = 0;
    SourceOf(Orientation::Rotate90, 0.0f, 0.0f, s, t);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(t, 1.0f);
    // Three quarter turns bring the source's top-right corner, (1, 0), to the top left.
    SourceOf(Orientation::Rotate270, 0.0f, 0.0f, s, t);
    EXPECT_EQ(s, 1.0f);
    EXPECT_EQ(t, 0.0f);
    // A value outside the enumeration throws, and Then checks its second argument too.
    EXPECT_THROW(SwapsAxes(static_cast<Orientation>(8)), std::logic_error);
    EXPECT_THROW(Then(Orientation::FlipH, static_cast<Orientation>(-1)), std::logic_error);
}

TEST(Orientation, TheChromaTurnsWithThePicture)
{
    // 4:2:2 halves the chroma across; after a quarter turn it is halved down, which is 4:4:0.
    EXPECT_EQ(OrientedFormat(PixFmt::YUV422P, Orientation::Rotate90), PixFmt::YUV440P);
    EXPECT_EQ(OrientedFormat(PixFmt::YUV440P, Orientation::Transpose), PixFmt::YUV422P);
    EXPECT_EQ(OrientedFormat(PixFmt::YUV422P, Orientation::Rotate180), PixFmt::YUV422P);
    // Turned 4:1:1 would need chroma at a quarter of the height; the answer is full chroma
    // instead, so no samples are lost.
    EXPECT_EQ(OrientedFormat(PixFmt::YUV411P, Orientation::Rotate270), PixFmt::YUV444P);
    EXPECT_EQ(OrientedFormat(PixFmt::YUVA422P, Orientation::Transverse), PixFmt::YUVA444P);
    // These have no subsampling or the same in both directions, so swapping the axes changes
    // nothing.
    for (const PixFmt f : {PixFmt::YUV420P, PixFmt::NV12, PixFmt::RGBA, PixFmt::YUV444P, PixFmt::YUV410P})
        EXPECT_EQ(OrientedFormat(f, Orientation::Rotate90), f);
}
