// The MPEG repairer's video and sound streams rebuilt from packet payloads
// on hand-built bytes: where a stream is entered, what damage costs, and that
// start codes and frames split over packets are found all the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MpegPictureCutter.h"
#include "MpegSoundCutter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A video stream written as tokens: S sequence header, G GOP header, E
// extension, I/P/B picture header, s slice, X sequence end, | damage (bytes
// lost there).
struct Token {
    char kind;
    Bytes bytes;
};

Bytes StartCode(uint8_t code, Bytes body)
{
    Bytes bytes = {0x00, 0x00, 0x01, code};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::vector<Token> Tokens(const std::string& text)
{
    std::vector<Token> tokens;
    uint8_t row = 1;
    for (const char kind : text) {
        switch (kind) {
        case 'S': tokens.push_back({kind, StartCode(0xB3, {0x0A, 0x00, 0x78, 0x23, 0xFF, 0xFF, 0xE0, 0x18})}); break;
        case 'G': tokens.push_back({kind, StartCode(0xB8, {0x00, 0x08, 0x00, 0x40})}); break;
        case 'E': tokens.push_back({kind, StartCode(0xB5, {0x14, 0x8A, 0x00, 0x01})}); break;
        case 'X': tokens.push_back({kind, StartCode(0xB7, {})}); break;
        case 'I':
        case 'P':
        case 'B': {
            const uint8_t type = kind == 'I' ? 1 : kind == 'P' ? 2 : 3;
            tokens.push_back({kind, StartCode(0x00, {0x00, static_cast<uint8_t>(type << 3), 0xFF, 0xF8})});
            row = 1;
            break;
        }
        case 's': {
            Bytes body(40, static_cast<uint8_t>(0x20 + row));
            body[7] = 0x01;  // a lone 01 inside slice data is no start code
            tokens.push_back({kind, StartCode(row++, body)});
            break;
        }
        case '|':  // damage that took a slice
            ++row;
            tokens.push_back({kind, {}});
            break;
        case '!': tokens.push_back({kind, {}}); break;  // damage that took none of this stream
        default: ADD_FAILURE() << "unknown token " << kind;
        }
    }
    return tokens;
}

// Hands run to the cutter pieceSize bytes at a time (so start codes and frame
// headers fall across pieces), then empties it.
template <typename Cutter>
void AddInPieces(Cutter& cutter, Bytes& run, size_t pieceSize)
{
    for (size_t at = 0; at < run.size(); at += pieceSize)
        cutter.Add(run.data() + at, std::min(pieceSize, run.size() - at));
    run.clear();
}

// Feeds the tokens in pieces of pieceSize bytes (so start codes fall across
// pieces), marking damage at every '|' and '!'.
Bytes CutVideo(const std::string& text, size_t pieceSize, bool finish = true)
{
    Bytes out;
    MpegPictureCutter cutter([&](const uint8_t* bytes, size_t count) {
        out.insert(out.end(), bytes, bytes + count);
        return true;
    });
    Bytes run;
    auto feed = [&] { AddInPieces(cutter, run, pieceSize); };
    for (const auto& token : Tokens(text)) {
        if (token.kind == '|' || token.kind == '!') {
            feed();
            cutter.MarkDamage();
        } else {
            run.insert(run.end(), token.bytes.begin(), token.bytes.end());
        }
    }
    feed();
    if (finish)
        cutter.Finish();
    return out;
}

// The bytes of the tokens a cut stream should hold.
Bytes Expected(const std::string& text)
{
    Bytes bytes;
    for (const auto& token : Tokens(text))
        bytes.insert(bytes.end(), token.bytes.begin(), token.bytes.end());
    return bytes;
}

// The tokens that bytes hold, read back by their start codes.
std::string Describe(const Bytes& bytes)
{
    std::string text;
    for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
        if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1)
            continue;
        const uint8_t code = bytes[at + 3];
        if (code == 0xB3)
            text += 'S';
        else if (code == 0xB8)
            text += 'G';
        else if (code == 0xB5)
            text += 'E';
        else if (code == 0x00 && at + 5 < bytes.size())
            text += "?IPB"[(bytes[at + 5] >> 3) & 3];
        else if (code >= 0x01 && code <= 0xAF)
            text += 's';
        else if (code == 0xB7)
            text += 'X';
    }
    return text;
}

TEST(MpegPictureCutter, EnteredAtASequenceHeaderAndIPictureAndCutToWholePictures)
{
    struct Case {
        const char* name;
        const char* stream;
        const char* kept;
    } cases[] = {
        {"whole stream", "SGIsssPssBssSGIssPssX", "SGIsssPssBssSGIssPssX"},
        {"extension between headers and picture", "SEGEIssPssX", "SEGEIssPssX"},
        {"pictures before the first sequence header are left out", "ssPssBssSGIssPssX", "SGIssPssX"},
        {"an I picture without a sequence header is no first entry", "GIssPssSGIssX", "SGIssX"},
        {"a sequence header followed by a P picture is no first entry", "SPssSGIssX", "SGIssX"},
        {"a picture torn by damage is left out, the next one decodes", "SGIssPs|sPssBssX", "SGIssPssBssX"},
        {"damage inside the headers of the next picture", "SGIssPssSG|GIssX", "SGIssPssGIssX"},
        {"damage right behind a picture header", "SGIssP|PssX", "SGIssPssX"},
        {"damage before the first entry", "ss|SGIssPssX", "SGIssPssX"},
        {"a torn picture's headers stay for the pictures behind the damage", "SGIss|PssX", "SGPssX"},
        {"the same further on in the stream", "SGIssPssSGIs|sPssBssX", "SGIssPssSGPssBssX"},
        {"an entry with a GOP header of its own takes the sequence header alone", "SEGEIs|sGPssX", "SEGPssX"},
        {"an entry with a sequence header of its own takes none", "SGIs|sSGIssX", "SGIssX"},
        {"the headers wait through further damage", "SGIs|ss|PssX", "SGPssX"},
        {"a stream cut short loses its last picture", "SGIssPssBs|", "SGIssPss"},
        {"damage that took another stream's bytes tears no picture", "SGIssPs!sPssX", "SGIssPssPssX"},
        {"the same between two pictures", "SGIssPss!PssX", "SGIssPssPssX"},
        {"a picture with fewer slices than the one before is torn at the damage", "SGIsssPss!PssX", "SGIsssPssX"},
        {"damage behind a stream's last slice leaves its last picture out", "SGIssPssBs!", "SGIssPss"},
        {"a stream that ends at a packet's end keeps a last picture that looks whole", "SGIssPssBss", "SGIssPssBss"},
        {"a last picture with fewer slices than the one before was cut", "SGIssPssBs", "SGIssPss"},
        {"nothing to enter at", "PssBssPss", ""},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}}) {
            const Bytes out = CutVideo(c.stream, piece);
            EXPECT_EQ(Describe(out), c.kept) << c.name << ", pieces of " << piece;
            EXPECT_EQ(out, Expected(c.kept)) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(MpegPictureCutter, CountsPicturesAndStopsAtAFailedWrite)
{
    size_t calls = 0;
    MpegPictureCutter failing([&](const uint8_t*, size_t) { return ++calls > 1 ? false : true; });
    const Bytes stream = Expected("SGIssPssSGIssPssX");
    failing.Add(stream.data(), stream.size());
    failing.MarkDamage();
    failing.Add(stream.data(), stream.size());
    failing.Finish();
    EXPECT_TRUE(failing.Failed());
    // Pictures go out one at a time: nothing after the first, whose write went through.
    EXPECT_EQ(failing.BytesWritten(), static_cast<int64_t>(Expected("SGIss").size()));

    MpegPictureCutter counting([](const uint8_t*, size_t) { return true; });
    counting.Add(stream.data(), stream.size());
    counting.Finish();
    EXPECT_EQ(counting.Pictures(), 4);
    EXPECT_FALSE(counting.Failed());
}

// Each picture goes out with the times of the packet in which it (with its
// headers) began, when it is the first picture to begin there; a picture
// behind the damage that gets a torn one's headers keeps its own times.
TEST(MpegPictureCutter, PicturesTakeTheTimesOfThePacketTheyBeganIn)
{
    using program_stream::PesTimes;
    std::vector<std::pair<std::string, PesTimes>> units;
    MpegPictureCutter cutter([&](const uint8_t* bytes, size_t count, const PesTimes& times) {
        units.emplace_back(Describe(Bytes(bytes, bytes + count)), times);
        return true;
    });
    // Packets as the tokens give them; "P/" is the first half of a P picture,
    // "/P" its second half.
    auto packet = [&](const std::string& text, PesTimes times) {
        Bytes payload;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '|') {
                cutter.MarkDamage();
                continue;
            }
            if (text[i] == '/')
                continue;
            Bytes bytes = Tokens(std::string(1, text[i]))[0].bytes;
            if (i + 1 < text.size() && text[i + 1] == '/')
                bytes.resize(bytes.size() / 2);
            else if (i > 0 && text[i - 1] == '/')
                bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
            payload.insert(payload.end(), bytes.begin(), bytes.end());
        }
        cutter.Add(payload.data(), payload.size(), times);
    };
    packet("SGIssP/", {100, 90});
    packet("/PssBssP/", {200, 190});  // the P began before: B takes the times
    packet("/PssSGIs", {300, 290});   // the I picture with its headers begins here
    packet("|", {});                // the I picture is torn
    packet("sPss", {500, 490});     // behind the damage: the P takes the headers and its own times
    cutter.Finish();

    const std::vector<std::pair<std::string, PesTimes>> expected = {
        {"SGIss", {100, 90}}, {"Pss", {}}, {"Bss", {200, 190}}, {"Pss", {}}, {"SGPss", {500, 490}}};
    ASSERT_EQ(units.size(), expected.size());
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].first, expected[i].first) << i;
        EXPECT_EQ(units[i].second.pts, expected[i].second.pts) << i;
        EXPECT_EQ(units[i].second.dts, expected[i].second.dts) << i;
    }
}

// MPEG-1 Layer II, 48 kHz, no CRC: 144 * bit rate / 48000 bytes a frame.
Bytes SoundFrame(uint8_t bitRateIndex, uint8_t fill, uint8_t sampleRateIndex = 1)
{
    const int bitRates[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    const int rates[] = {44100, 48000, 32000};
    const size_t length = 144 * bitRates[bitRateIndex] * 1000 / rates[sampleRateIndex];
    Bytes frame(length, fill);
    frame[0] = 0xFF;
    frame[1] = 0xFD;
    frame[2] = static_cast<uint8_t>(bitRateIndex << 4 | sampleRateIndex << 2);
    frame[3] = 0x00;
    return frame;
}

// A sound stream written as tokens: a..e frames, n noise, x a frame of
// another sample rate, | damage.
Bytes SoundTokens(char kind)
{
    if (kind >= 'a' && kind <= 'e')
        return SoundFrame(static_cast<uint8_t>(4 + (kind - 'a')), static_cast<uint8_t>(kind));
    if (kind == 'x')
        return SoundFrame(8, 'x', 2);
    if (kind == 'n')
        return {0x12, 0xFF, 0xFD, 0x34, 0x56};
    return {};
}

Bytes CutSound(const std::string& text, size_t pieceSize, size_t tornTail = 0)
{
    Bytes out;
    MpegSoundCutter cutter([&](const uint8_t* bytes, size_t count, const program_stream::PesTimes&) {
        out.insert(out.end(), bytes, bytes + count);
        return true;
    });
    Bytes run;
    auto feed = [&] { AddInPieces(cutter, run, pieceSize); };
    for (const char kind : text) {
        if (kind == '|') {
            feed();
            cutter.MarkDamage();
            continue;
        }
        const Bytes frame = SoundTokens(kind);
        run.insert(run.end(), frame.begin(), frame.end());
    }
    run.resize(run.size() - tornTail);
    feed();
    cutter.Finish();
    return out;
}

Bytes SoundExpected(const std::string& text)
{
    Bytes bytes;
    for (const char kind : text) {
        const Bytes frame = SoundTokens(kind);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

TEST(MpegSoundCutter, KeepsFramesThatTheNextFrameConfirms)
{
    struct Case {
        const char* name;
        const char* stream;
        size_t tornTail;
        const char* kept;
    } cases[] = {
        {"whole stream", "abcdeabcde", 0, "abcdeabcde"},
        {"a frame that noise follows cannot be confirmed", "abnncd", 0, "acd"},
        {"a frame that ends at the damage is whole", "abc|de", 0, "abcde"},
        {"another stream's header is no frame", "abxcd", 0, "acd"},
        {"the end of a cut stream", "abcde", 7, "abcd"},
        {"nothing but noise", "nnn", 0, ""},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{5}, size_t{2000}}) {
            EXPECT_EQ(CutSound(c.stream, piece, c.tornTail), SoundExpected(c.kept)) << c.name << ", pieces of " << piece;
        }
    }
}

// Damage inside a frame: the torn frame goes, the stream resumes at the next
// whole one even when the damage left part of a frame in front of it.
TEST(MpegSoundCutter, FrameTornByDamageIsLeftOut)
{
    Bytes out;
    MpegSoundCutter cutter([&](const uint8_t* bytes, size_t count, const program_stream::PesTimes&) {
        out.insert(out.end(), bytes, bytes + count);
        return true;
    });
    const Bytes a = SoundExpected("a");
    const Bytes b = SoundExpected("b");
    const Bytes c = SoundExpected("c");
    const Bytes d = SoundExpected("d");
    cutter.Add(a.data(), a.size());
    cutter.Add(b.data(), b.size() / 2);  // b loses its second half
    cutter.MarkDamage();
    cutter.Add(c.data() + c.size() / 3, c.size() - c.size() / 3);  // c loses its first third
    cutter.Add(d.data(), d.size());
    cutter.Add(a.data(), a.size());
    cutter.Finish();
    EXPECT_EQ(out, SoundExpected("ada"));
}

// Each sound frame goes out with the times of the packet in which it began,
// when it is the first frame to begin there; a torn frame takes its packet's
// times with it.
TEST(MpegSoundCutter, FramesTakeTheTimesOfThePacketTheyBeganIn)
{
    using program_stream::PesTimes;
    std::vector<std::pair<Bytes, PesTimes>> frames;
    MpegSoundCutter cutter([&](const uint8_t* bytes, size_t count, const PesTimes& times) {
        frames.emplace_back(Bytes(bytes, bytes + count), times);
        return true;
    });
    const Bytes a = SoundExpected("a"), b = SoundExpected("b"), c = SoundExpected("c"), d = SoundExpected("d");
    Bytes first = a;
    first.insert(first.end(), b.begin(), b.begin() + 10);
    Bytes second(b.begin() + 10, b.end());
    second.insert(second.end(), c.begin(), c.begin() + 20);  // c loses its end
    cutter.Add(first.data(), first.size(), {1000, -1});
    cutter.Add(second.data(), second.size(), {2000, -1});
    cutter.MarkDamage();
    Bytes third = d;
    third.insert(third.end(), a.begin(), a.end());
    cutter.Add(third.data(), third.size(), {4000, -1});
    cutter.Finish();

    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].first, a);
    EXPECT_EQ(frames[0].second.pts, 1000);
    EXPECT_EQ(frames[1].first, b);
    EXPECT_EQ(frames[1].second.pts, -1) << "b began in the packet that a took the times of";
    EXPECT_EQ(frames[2].first, d);
    EXPECT_EQ(frames[2].second.pts, 4000);
    EXPECT_EQ(frames[3].second.pts, -1);
}

}  // namespace
