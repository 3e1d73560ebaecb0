// The generated pass texts, pinned: every conversion pass, packing, word and
// reading variant and every resize pass is digested, a line per pair of
// layouts, and compared with tests/pass_texts.txt. A text that changes on
// purpose is recorded again with TALVEK_RECORD_PASS_TEXTS=<that file>.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/FrameParts/BlockPass.h"
#include "Proc/OglManager/FrameParts/ConversionPass.h"
#include "Proc/OglManager/FrameParts/DeinterlacePass.h"
#include "Proc/OglManager/FrameParts/ResizePass.h"
#include "Proc/OglManager/PlaneLayout.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// FNV-1a, 64 bits: the same digest on every machine.
uint64_t Digest(const std::string& text, uint64_t h = 14695981039346656037ull)
{
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

std::string Hex(uint64_t v)
{
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// A pass's text, or "refused" for a pass its generator refuses.
template <class Pass>
std::string TextOrRefusal(const Pass& pass)
{
    try {
        return pass.PixelShaderText();
    } catch (const std::logic_error&) {
        return "refused";
    }
}

// Every pass of one pair of layouts, a refused one as its refusal.
uint64_t DigestOfPair(PixFmt from, PixFmt to)
{
    using Private::ConversionPass;
    using Private::WordRounding;
    uint64_t h = Digest("");
    for (uint8_t plane = 0; plane < GetFrameLayout(to).planeCount; ++plane)
        for (const bool change : {false, true})
            for (const bool la : {false, true})
                for (const bool interleaved : {false, true})
                    for (const auto& [packing, words, pairs, rounding] :
                         {std::tuple{1, false, false, WordRounding::HalfToEven}, {2, false, false, WordRounding::HalfToEven},
                          {4, false, false, WordRounding::HalfToEven}, {16, true, false, WordRounding::HalfToEven},
                          {8, true, false, WordRounding::HalfUp}, {4, true, false, WordRounding::HalfToEven},
                          {16, true, true, WordRounding::HalfUp}}) {
                        ConversionPass pass{from, to, plane, la, change};
                        pass.interleavedChroma = interleaved;
                        pass.packing = static_cast<uint8_t>(packing);
                        pass.words = words;
                        pass.pairsChroma = pairs;
                        pass.rounding = rounding;
                        h = Digest(TextOrRefusal(pass), Digest(pass.Name() + "\n", h));
                    }
    return h;
}

std::map<std::string, std::string> Current()
{
    std::map<std::string, std::string> lines;
    for (const PixFmt from : GetSupportedPxlFmt())
        for (const PixFmt to : GetSupportedPxlFmt())
            lines[std::to_string(static_cast<int>(from)) + "_" + std::to_string(static_cast<int>(to))] =
                Hex(DigestOfPair(from, to));
    // Every pair the blocks take, at every siting, rounding and chroma texture.
    for (const PixFmt from : GetSupportedPxlFmt())
        for (const PixFmt to : GetSupportedPxlFmt()) {
            if (!Private::BlockPass::Takes(from, to))
                continue;
            uint64_t h = Digest("");
            for (const auto siting : {Proc::ChromaSiting::Centre, Proc::ChromaSiting::Left, Proc::ChromaSiting::TopLeft})
                for (const auto rounding : {Private::WordRounding::HalfToEven, Private::WordRounding::HalfUp})
                    for (const bool la : {false, true}) {
                        const Private::BlockPass pass{from, to, siting, la, rounding};
                        h = Digest(pass.PixelShaderText(), Digest(pass.Name() + "\n", h));
                    }
            lines["blocks_" + std::to_string(static_cast<int>(from)) + "_" + std::to_string(static_cast<int>(to))] = Hex(h);
        }
    for (const PixFmt from : GetSupportedPxlFmt())
        for (const PixFmt to : GetSupportedPxlFmt()) {
            if (!Private::ChromaBlockPass::Takes(from, to))
                continue;
            uint64_t h = Digest("");
            for (const auto siting : {Proc::ChromaSiting::Centre, Proc::ChromaSiting::Left, Proc::ChromaSiting::TopLeft})
                for (const auto& [la, packed] : {std::pair{false, false}, {true, false}, {false, true}}) {
                    const Private::ChromaBlockPass pass{from, to, siting, la, packed};
                    h = Digest(TextOrRefusal(pass), Digest(pass.Name() + "\n", h));
                }
            lines["chroma_blocks_" + std::to_string(static_cast<int>(from)) + "_" + std::to_string(static_cast<int>(to))] =
                Hex(h);
        }
    for (int groups = 1; groups <= Private::kWrittenOutGroups + 1; ++groups)
        for (const bool linear : {false, true})
            lines["resize_" + std::to_string(groups) + (linear ? "_linear" : "")] =
                Hex(Digest(Private::ResizeShader(groups, linear)));
    for (const int length : {1, 4, 11, Private::kLongestPackedWindow})
        lines["resize_packed_" + std::to_string(length)] = Hex(Digest(Private::PackedAcrossText(length)));
    // Weights that repeat are written into the text: 3:2 bicubic, whose four samples repeat every six inputs;
    lines["resize_packed_1920_1280"] = Hex(Digest(Private::PackedAcrossText(
        Private::PackAxis(*ComputeAxisWeights(ScaleFilter::Bicubic, 1920, 1280), 1280))));
    // The down pass of 3:2, whose rows repeat every two.
    const auto down = ComputeAxisWeights(ScaleFilter::Bicubic, 1080, 720);
    lines["resize_down_1080_720"] = Hex(Digest(Private::PhasedDownText(*down, Private::PhasesOf(*down))));
    // 2:3, whose weights repeat every three fragments.
    lines["resize_packed_1280_1920"] = Hex(Digest(Private::PackedAcrossText(
        Private::PackAxis(*ComputeAxisWeights(ScaleFilter::Bicubic, 1280, 1920), 1920))));
    // The same two reading a plane kept four samples to a texel.
    for (const auto& [in, out] : {std::pair{1920, 1280}, {1280, 1920}})
        lines["resize_packed_source_" + std::to_string(in) + "_" + std::to_string(out)] = Hex(Digest(
            Private::PackedSourceAcrossText(Private::PackAxis(*ComputeAxisWeights(ScaleFilter::Bicubic, in, out), out))));
    // The down pass two and four rows a fragment: 3:2 and 2:3.
    for (const int count : {2, 4})
        for (const auto& [in, out] : {std::pair{1080, 720}, {720, 1080}})
            lines["resize_down_" + std::to_string(count) + "_rows_" + std::to_string(in) + "_" + std::to_string(out)] =
                Hex(Digest(Private::GroupedDownText(
                    Private::GroupRows(*ComputeAxisWeights(ScaleFilter::Bicubic, in, out), count))));
    // The across pass four rows a fragment into words, both roundings, and
    // the four-row down pass that reads them: 3:2 and 2:3.
    for (const auto& [in, out] : {std::pair{1920, 1280}, {1280, 1920}}) {
        const std::string sizes = std::to_string(in) + "_" + std::to_string(out);
        for (const auto rounding : {Private::WordRounding::HalfToEven, Private::WordRounding::HalfUp})
            lines["resize_words_across_" + sizes + (rounding == Private::WordRounding::HalfUp ? "_u" : "_e")] =
                Hex(Digest(Private::PackedSourceAcrossWordsText(
                    Private::PackAxis(*ComputeAxisWeights(ScaleFilter::Bicubic, in, out), out), rounding)));
    }
    for (const auto& [in, out] : {std::pair{1080, 720}, {720, 1080}})
        lines["resize_words_down_4_rows_" + std::to_string(in) + "_" + std::to_string(out)] = Hex(Digest(
            Private::GroupedDownFromWordsText(Private::GroupRows(*ComputeAxisWeights(ScaleFilter::Bicubic, in, out), 4))));
    // Light worked in blocks into 8-bit 4:2:0: PQ tone-mapped, and BT.709 into a PQ container, dithered and rounded.
    for (const auto& [from, to] : {std::pair{PixFmt::YUV420P10LE, PixFmt::YUV420P}, {PixFmt::P010LE, PixFmt::NV12},
                                   {PixFmt::RGB48LE, PixFmt::NV21}, {PixFmt::YUV420P, PixFmt::YUV420P}})
        for (const bool dither : {true, false}) {
            Private::ConversionPass pass{from, to, 0, false, true};
            pass.litBlocks = true;
            pass.dither = dither;
            const bool sdr = GetFrameLayout(from).Deep();
            pass.light = {sdr ? Proc::ColourTransfer::PQ : Proc::ColourTransfer::BT709,
                          sdr ? Proc::ColourTransfer::BT709 : Proc::ColourTransfer::PQ, Proc::ToneCurve::Bt2390, true};
            lines["lit_blocks_" + std::to_string(static_cast<int>(from)) + "_" + std::to_string(static_cast<int>(to)) +
                  (dither ? "" : "_r")] = Hex(Digest(pass.Name() + "\n" + TextOrRefusal(pass)));
        }
    // The deinterlacing pass.
    lines["deinterlace"] = Hex(Digest(Private::DeinterlaceText()));
    return lines;
}

} // namespace

TEST(PassTextTest, TheGeneratedTextsAreTheRecordedOnes)
{
    const std::map<std::string, std::string> now = Current();
    if (const char* record = std::getenv("TALVEK_RECORD_PASS_TEXTS")) {
        std::ofstream out(record);
        for (const auto& [key, digest] : now)
            out << key << " " << digest << "\n";
        GTEST_SKIP() << "recorded in " << record;
    }
    std::ifstream in(TALVEK_PASS_TEXTS);
    ASSERT_TRUE(in) << TALVEK_PASS_TEXTS;
    std::map<std::string, std::string> recorded;
    for (std::string key, digest; in >> key >> digest;)
        recorded[key] = digest;
    EXPECT_EQ(recorded.size(), now.size());
    for (const auto& [key, digest] : now)
        EXPECT_EQ(recorded[key], digest) << key;
}
