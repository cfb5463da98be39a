// The key decoder over the byte sequences terminals send, fed whole and cut at every
// byte, and the key map's precedence of program bindings over the defaults.
#include <gtest/gtest.h>

#include "lineedit/editor.h"
#include "lineedit/keymap.h"
#include "lineedit/keys.h"

namespace lineedit {
namespace {

std::string names(const std::vector<Key>& keys) {
    std::string out;
    for (const Key& key : keys) {
        if (!out.empty())
            out += " ";
        out += key.code == KeyCode::paste ? "paste(" + key.text + ")" : key_name(key);
    }
    return out;
}

struct DecodeCase {
    std::string bytes;
    std::string keys;
};

const DecodeCase DECODE_CASES[] = {
    {"ab", "a b"},
    {"é日😀", "é 日 😀"},
    {"\r\n\t\x7f\x08", "enter enter tab backspace backspace"},
    {"\x01\x03\x04\x1a\x1f", "C-a C-c C-d C-z C-_"},
    {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
    {"\x1bOA\x1bOH\x1bOF", "up home end"},
    {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "home end home end home end"},
    {"\x1b[3~\x1b[5~\x1b[6~\x1b[Z", "delete pageup pagedown backtab"},
    {"\x1b[1;5C\x1b[1;3D\x1b[3;5~", "C-right M-left C-delete"},
    {"\x1b"
     "b\x1b\x7f\x1b\x1b[A",
     "M-b M-backspace M-up"},
    // Escape typed quickly before a control key is two keys, not an Alt chord.
    {"\x1b\x03\x1b\r\x1b\t", "escape C-c escape enter escape tab"},
    {"\x1b[200~a\r\x1b[Ab\x1b[201~x", "paste(a\r\x1b[Ab) x"},
    {"\x1b[99x\x1b[2~q", "unknown unknown q"},
    // A number too long for any key is no key, whatever it would wrap around to (200
    // would start a paste that swallows every key after it).
    {"\x1b[4294967496~ab", "unknown a b"},
    {"\xff"
     "a\xc3(",
     "\xEF\xBF\xBD a \xEF\xBF\xBD ("},
    // A broken sequence gives one replacement character, whether it arrives whole or cut
    // before the byte that shows it broken.
    {"\xF2\xA7[0\xE0\x80!", "\xEF\xBF\xBD [ 0 \xEF\xBF\xBD !"},
};

TEST(KeyDecoderTest, DecodesWholeInput) {
    for (const DecodeCase& c : DECODE_CASES) {
        KeyDecoder decoder;
        EXPECT_EQ(names(decoder.feed(c.bytes)), c.keys) << c.bytes;
        EXPECT_FALSE(decoder.pending()) << c.bytes;
    }
}

TEST(KeyDecoderTest, InputCutAtAnyByteDecodesTheSame) {
    for (const DecodeCase& c : DECODE_CASES) {
        KeyDecoder decoder;
        std::vector<Key> keys;
        for (char byte : c.bytes) {
            for (Key& k : decoder.feed(std::string(1, byte)))
                keys.push_back(std::move(k));
        }
        EXPECT_EQ(names(keys), c.keys) << c.bytes;
    }
}

TEST(KeyDecoderTest, LoneEscapeWaitsUntilFlushed) {
    KeyDecoder decoder;
    EXPECT_EQ(names(decoder.feed("a\x1b")), "a");
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(names(decoder.flush()), "escape");
    EXPECT_EQ(names(decoder.feed("\xe6\x97")), "");
    EXPECT_EQ(names(decoder.flush()), "\xEF\xBF\xBD");
}

TEST(KeyDecoderTest, UnfinishedPasteIsNotFlushed) {
    KeyDecoder decoder;
    EXPECT_EQ(names(decoder.feed("\x1b[200~ls\r")), "");
    EXPECT_EQ(names(decoder.flush()), "") << "a pasted Enter must not submit the line";
    EXPECT_TRUE(decoder.in_paste());
    EXPECT_EQ(names(decoder.feed(" -l\x1b[20")), "");
    EXPECT_EQ(names(decoder.feed("1~")), "paste(ls\r -l)");
}

TEST(KeyDecoderTest, PasteWithoutItsEndIsEndedOnRequestAndCapped) {
    KeyDecoder decoder;
    EXPECT_EQ(names(decoder.feed("\x1b[200~ls -l\x1b[20")), "");
    EXPECT_EQ(names(decoder.end_paste()), "paste(ls -l\x1b[20)");
    EXPECT_FALSE(decoder.in_paste());
    EXPECT_EQ(names(decoder.feed("x\r")), "x enter") << "keys after it are keys again";
    EXPECT_EQ(names(decoder.end_paste()), "") << "no paste open";

    // A paste larger than the cap keeps its first MAX_PASTE_BYTES, cut at a character.
    std::string big(KeyDecoder::MAX_PASTE_BYTES - 1, 'a');
    big += "\xc3\xa9 and more";
    std::vector<Key> keys = decoder.feed("\x1b[200~" + big);
    keys = decoder.feed(std::string(1000, 'b') + "\x1b[201~q");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].text, std::string(KeyDecoder::MAX_PASTE_BYTES - 1, 'a'));
    EXPECT_EQ(key_name(keys[1]), "q");
}

TEST(KeyMapTest, NewestBindingWhoseConditionHoldsWinsOverTheDefault) {
    KeyMap keys;
    Editor editor;
    std::string ran;
    bool first_holds = true, second_holds = true;
    keys.bind(
        Key::of(KeyCode::enter), [&](Editor&, const KeyEvent&) { ran = "first"; },
        [&](const Editor&) { return first_holds; });
    keys.bind(
        Key::of(KeyCode::enter), [&](Editor&, const KeyEvent&) { ran = "second"; },
        [&](const Editor&) { return second_holds; });
    keys.bind(Key::control('t'), Command::undo);

    struct Case {
        bool first, second;
        std::string ran;
    };
    const Case cases[] = {{true, true, "second"},
                          {true, false, "first"},
                          {false, true, "second"},
                          {false, false, ""}};
    for (const Case& c : cases) {
        first_holds = c.first;
        second_holds = c.second;
        ran.clear();
        KeyMap::Match match = keys.lookup(Key::of(KeyCode::enter), editor);
        if (match.handler)
            (*match.handler)(editor, KeyEvent{});
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(match.command, match.handler ? Command::none : Command::accept_line);
    }
    EXPECT_EQ(keys.lookup(Key::control('t'), editor).command, Command::undo);
    EXPECT_EQ(keys.lookup(Key::character('t'), editor).command, Command::self_insert)
        << "a binding for Ctrl-T leaves the plain key alone";
}

}  // namespace
}  // namespace lineedit
