// An in-memory terminal screen of W x H cells that understands the few sequences the
// line editor writes: printable UTF-8 (wide characters take two cells), CR, LF (scrolls
// at the bottom), CSI n A/B/C/D, CSI K, CSI J, CSI H, CSI 2J, SGR (kept per cell) and the
// private modes (ignored). It wraps like xterm: writing the last column leaves the
// cursor there with a wrap pending, and the next printable character starts the next
// row. Any other sequence fails the test that fed it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace lineedit_testing {

class ScreenModel {
  public:
    ScreenModel(std::size_t width, std::size_t height)
        : width_(width), height_(height), cells_(height, std::vector<Cell>(width)) {}

    void feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == 0x1B) {
                i = escape(bytes, i);
            } else if (c == '\r') {
                col_ = 0;
                pending_wrap_ = false;
                ++i;
            } else if (c == '\n') {
                line_feed();
                pending_wrap_ = false;
                ++i;
            } else if (c < 0x20 || c == 0x7F) {
                ADD_FAILURE() << "control byte " << int(c) << " written to the screen";
                ++i;
            } else {
                std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                put(std::string(bytes.substr(i, length)));
                i += length;
            }
        }
    }

    // A row's text with trailing blanks removed.
    std::string row(std::size_t r) const {
        std::string out;
        for (const Cell& cell : cells_[r])
            out += cell.tail ? "" : cell.text.empty() ? " " : cell.text;
        return support::text::rstrip(out);
    }
    // Every row, with trailing empty rows dropped.
    std::string text() const {
        std::vector<std::string> rows;
        for (std::size_t r = 0; r < height_; ++r)
            rows.push_back(row(r));
        while (!rows.empty() && rows.back().empty())
            rows.pop_back();
        std::string out;
        for (const std::string& r : rows)
            out += r + "\n";
        return out;
    }
    // The SGR parameters in effect when the cell was written ("" for the default).
    const std::string& style_at(std::size_t r, std::size_t c) const { return cells_[r][c].sgr; }
    std::size_t cursor_row() const { return row_; }
    std::size_t cursor_col() const { return col_; }
    std::size_t scrolled() const { return scrolled_; }

  private:
    struct Cell {
        std::string text;
        std::string sgr;
        bool tail = false;  // the right half of a wide character
    };

    void line_feed() {
        if (row_ + 1 < height_) {
            ++row_;
            return;
        }
        cells_.erase(cells_.begin());
        cells_.emplace_back(width_);
        ++scrolled_;
    }

    void put(const std::string& ch) {
        std::size_t w = support::text::display_width(ch);
        if (w == 0) {
            if (col_ > 0)
                cells_[row_][col_ - 1].text += ch;
            return;
        }
        if (pending_wrap_ || col_ + w > width_) {
            col_ = 0;
            line_feed();
            pending_wrap_ = false;
        }
        cells_[row_][col_] = Cell{ch, sgr_, false};
        if (w == 2 && col_ + 1 < width_)
            cells_[row_][col_ + 1] = Cell{"", sgr_, true};
        col_ += w;
        if (col_ >= width_) {
            col_ = width_ - 1;
            pending_wrap_ = true;
        }
    }

    std::size_t escape(std::string_view bytes, std::size_t i) {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
            ADD_FAILURE() << "unexpected escape sequence at " << i;
            return i + 1;
        }
        std::size_t j = i + 2;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
               static_cast<unsigned char>(bytes[j]) <= 0x3F)
            ++j;
        if (j >= bytes.size()) {
            ADD_FAILURE() << "cut escape sequence";
            return j;
        }
        std::string params(bytes.substr(i + 2, j - i - 2));
        char final = bytes[j];
        std::size_t n = params.empty() || params[0] == '?' ? 1 : std::stoul(params);
        if (final != 'm' && final != 'h' && final != 'l')
            pending_wrap_ = false;
        switch (final) {
            case 'A':
                row_ = row_ >= n ? row_ - n : 0;
                break;
            case 'B':
                row_ = std::min(row_ + n, height_ - 1);
                break;
            case 'C':
                col_ = std::min(col_ + n, width_ - 1);
                break;
            case 'D':
                col_ = col_ >= n ? col_ - n : 0;
                break;
            case 'K':
                for (std::size_t c = col_; c < width_; ++c)
                    cells_[row_][c] = Cell{};
                break;
            case 'J':
                if (params == "2") {
                    for (auto& r : cells_)
                        for (auto& cell : r)
                            cell = Cell{};
                    break;
                }
                for (std::size_t c = col_; c < width_; ++c)
                    cells_[row_][c] = Cell{};
                for (std::size_t r = row_ + 1; r < height_; ++r)
                    for (auto& cell : cells_[r])
                        cell = Cell{};
                break;
            case 'H':
                row_ = col_ = 0;
                break;
            case 'm':
                sgr_ = params == "0" ? "" : params;
                break;
            case 'h':
            case 'l':
                break;
            default:
                ADD_FAILURE() << "unknown sequence CSI " << params << final;
        }
        return j + 1;
    }

    std::size_t width_, height_;
    std::vector<std::vector<Cell>> cells_;
    std::size_t row_ = 0, col_ = 0;
    bool pending_wrap_ = false;
    std::string sgr_;
    std::size_t scrolled_ = 0;
};

}  // namespace lineedit_testing
