// Keys: what a key press is, and the decoder that turns terminal input bytes into keys.
//
// The decoder understands UTF-8 text, the C0 control keys, the CSI and SS3 sequences
// terminals send for the arrows, Home, End, Delete, Page Up and Page Down (with xterm's
// modifier parameter), Shift-Tab, an Escape prefix as Alt, and bracketed paste (the
// pasted bytes arrive as one Paste key, never as typed keys, so a pasted line cannot
// submit itself or trigger bindings). Bytes of an unfinished sequence are kept until more
// arrive; a lone Escape can only be told from the start of a sequence by time, so the
// driver calls flush() when no byte followed it. A paste whose end marker never comes
// would swallow every key after it: the driver calls end_paste() once input has been
// quiet for a while, and a paste keeps at most MAX_PASTE_BYTES (the rest, up to its end,
// is dropped). Nothing here reads a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lineedit {

enum class KeyCode : std::uint8_t {
    character,  // `ch` holds the character; with `ctrl`, a letter typed with Control
    enter,
    tab,
    backtab,  // Shift-Tab
    backspace,
    delete_,
    escape,
    left,
    right,
    up,
    down,
    home,
    end,
    page_up,
    page_down,
    paste,    // `text` holds the pasted bytes
    unknown,  // a sequence the decoder does not know; ignored by the editor
};

// One key press.
struct Key {
    KeyCode code = KeyCode::unknown;
    char32_t ch = 0;
    bool ctrl = false;
    bool alt = false;
    std::string text;  // paste only

    static Key of(KeyCode code) {
        Key key;
        key.code = code;
        return key;
    }
    static Key character(char32_t c) {
        Key key = of(KeyCode::character);
        key.ch = c;
        return key;
    }
    // Control with a letter, 'a'..'z' (also '_' for Ctrl-_ and ' ' for Ctrl-Space).
    static Key control(char c) {
        Key key = character(static_cast<char32_t>(c));
        key.ctrl = true;
        return key;
    }
    static Key alt_of(Key key) {
        key.alt = true;
        return key;
    }
    static Key paste(std::string text) {
        Key key = of(KeyCode::paste);
        key.text = std::move(text);
        return key;
    }

    // Same key and modifiers (a paste's text is not compared).
    friend bool operator==(const Key& a, const Key& b) {
        return a.code == b.code && a.ch == b.ch && a.ctrl == b.ctrl && a.alt == b.alt;
    }
};

// A readable name for a key ("C-c", "M-left", "x"), for test messages and the demo.
std::string key_name(const Key& key);

class KeyDecoder {
  public:
    static constexpr std::size_t MAX_PASTE_BYTES = std::size_t{4} << 20;

    // Decodes the bytes that arrived, together with any unfinished ones before them.
    std::vector<Key> feed(std::string_view bytes);
    // Ends what is pending when no more bytes came: a lone Escape becomes the Escape key,
    // a cut UTF-8 sequence U+FFFD. An unfinished paste stays pending.
    std::vector<Key> flush();
    // Ends an unfinished paste with what arrived of it (none when no paste is open).
    std::vector<Key> end_paste();
    // Whether bytes are waiting for the rest of their sequence.
    bool pending() const { return !pending_.empty(); }
    bool in_paste() const { return in_paste_; }

  private:
    // Decodes one key at the front of pending_; returns the bytes used, or 0 when the
    // front is the unfinished start of a sequence.
    std::size_t decode_one(std::vector<Key>& out, bool at_end);
    // Adds pasted bytes, up to MAX_PASTE_BYTES.
    void take_into_paste(std::string_view bytes);
    // The paste as one key; the decoder is out of the paste.
    Key finish_paste();

    std::string pending_;
    bool in_paste_ = false;
    std::string paste_;
    bool paste_full_ = false;  // MAX_PASTE_BYTES reached: the rest of the paste is dropped
};

}  // namespace lineedit
