// See json_array.h.
#include "support/json_array.h"

namespace support::json {

namespace {

// These are the four blanks JSON allows between tokens; any other byte outside an element either
// starts one or breaks the array.
bool is_json_blank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

//   [  blank*  element  blank*  ,  blank*  element  blank*  ]  blank*
//   Start Before        After   Comma                After  Closed
std::size_t ArrayElements::feed(std::string_view piece,
                                const std::function<void(std::string_view)>& on_element) {
    std::size_t i = 0;
    const auto broken = [&] {
        state_ = State::Broken;
        return i;
    };
    while (i < piece.size()) {
        const char c = piece[i];
        switch (state_) {
            case State::Start:
                if (c != '[')
                    return broken();
                state_ = State::Before;
                ++i;
                continue;
            case State::Before:
            case State::Comma:
            case State::After:
            case State::Closed:
                if (is_json_blank(c)) {
                    ++i;
                    continue;
                }
                if (state_ == State::Closed)
                    return broken();
                // A ] closes the array right after [ or after an element, but not after a comma:
                // in [1,] the ] breaks the array.
                if (c == ']' && state_ != State::Comma) {
                    state_ = State::Closed;
                    ++i;
                    continue;
                }
                if (state_ == State::After) {
                    if (c != ',')
                        return broken();
                    state_ = State::Comma;
                    ++i;
                    continue;
                }
                // Here an element must begin, so a comma ([,1] or [1,,2]) or a ] after a comma
                // breaks the array.
                if (c == ',' || c == ']')
                    return broken();
                state_ = State::Element;
                element_.clear();
                depth_ = 0;
                continue;  // the element's first byte is read below
            case State::Element:
                break;
            case State::Broken:
                // Once broken, every later piece is refused at its first byte.
                return 0;
        }
        // Inside an element: up to the byte that ends it.
        const std::size_t from = i;
        bool whole = false;
        for (; i < piece.size() && !whole; ++i) {
            const char b = piece[i];
            if (in_string_) {
                if (escaped_)
                    escaped_ = false;
                else if (b == '\\')
                    escaped_ = true;
                else if (b == '"') {
                    in_string_ = false;
                    // A quoted element ends at its closing quote; a string nested inside an object
                    // or array does not end it.
                    whole = depth_ == 0;
                }
            } else if (b == '"') {
                in_string_ = true;
            } else if (b == '{' || b == '[') {
                ++depth_;
            } else if (b == '}' || b == ']') {
                if (depth_ == 0)
                    break;  // a scalar ended by the closing bracket
                whole = --depth_ == 0;
            } else if (depth_ == 0 && (b == ',' || is_json_blank(b))) {
                break;  // a scalar ends at what follows it
            }
        }
        element_.append(piece.substr(from, i - from));
        // The byte that stops a scalar is not consumed, so the After state reads it next. For [12
        // cut after the 2, i reaches the piece's end and 12 waits in element_ for the next piece.
        const bool scalar_end = !whole && i < piece.size();
        if (scalar_end && element_.empty())
            return broken();  // a closing brace or bracket where an element should begin
        if (whole || scalar_end) {
            state_ = State::After;
            on_element(element_);
            element_.clear();
        }
    }
    // This is npos even when the array has not closed yet; closed() tells whether it has.
    return std::string_view::npos;
}

}  // namespace support::json
