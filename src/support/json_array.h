// Reading a JSON array as it arrives: the text of each element as soon as it is whole, for a
// long array (a run's log) that must never be held whole. It follows the array's structure
// only; parsing each element, and what an element may be, are the caller's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace support::json {

// The elements of a JSON array that arrives in pieces cut anywhere, each handed on as its
// text once its last byte has arrived, so that a long array is held one element at a time.
// Only the array's structure is followed (strings, nesting, the blanks, commas and brackets
// between elements): each element's text is for the caller to parse. Feeding starts at the
// opening bracket; blanks after the closing one are allowed, nothing else.
class ArrayElements {
  public:
    // feed() stops at the first byte that breaks the array and returns its index in the piece
    // (npos when the whole piece fitted); the splitter is then broken and takes nothing more.
    std::size_t feed(std::string_view piece,
                     const std::function<void(std::string_view element)>& on_element);
    // Whether the closing bracket has come.
    bool closed() const { return state_ == State::Closed; }
    // The bytes of an element not yet whole.
    const std::string& partial() const { return element_; }

  private:
    enum class State { Start, Before, After, Comma, Element, Closed, Broken };
    State state_ = State::Start;
    std::string element_;
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

}  // namespace support::json
