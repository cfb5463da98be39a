// An in-memory terminal screen of W x H cells that understands the few sequences the
// line editor writes: printable UTF-8 (wide characters take two cells), CR, LF (scrolls
// at the bottom), CSI n A/B/C/D, CSI K, CSI J, CSI H, CSI 2J, SGR (kept per cell) and the
// private modes (ignored). It wraps like xterm: writing the last column leaves the
// cursor there with a wrap pending, and the next printable character starts the next
// row. Any other sequence fails the test that fed it. resize() changes the width the way
// terminals that rewrap do (VTE, kitty, tmux): each line, with the rows it wrapped onto,
// is laid out again at the new width, and the cursor keeps its place in its line.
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
        : width_(width),
          height_(height),
          cells_(height, std::vector<Cell>(width)),
          wrapped_(height, false) {}

    void resize(std::size_t width) {
        // The lines: runs of rows each wrapped onto the next, trailing empty cells dropped.
        std::vector<std::vector<Cell>> lines;
        std::size_t cursor_line = 0, cursor_offset = 0;
        for (std::size_t r = 0; r < height_; ++r) {
            bool continues = r > 0 && wrapped_[r - 1];
            if (!continues)
                lines.emplace_back();
            if (r == row_) {
                cursor_line = lines.size() - 1;
                cursor_offset = lines.back().size() + col_;
            }
            lines.back().insert(lines.back().end(), cells_[r].begin(), cells_[r].end());
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            while (!lines[i].empty() && lines[i].back().text.empty() && !lines[i].back().tail)
                lines[i].pop_back();
            if (i == cursor_line && lines[i].size() < cursor_offset)
                lines[i].resize(cursor_offset);
        }
        while (lines.size() > cursor_line + 1 && lines.back().empty())
            lines.pop_back();  // blank rows below are no lines
        std::vector<std::vector<Cell>> rows;
        std::vector<bool> wrapped;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::size_t count = std::max<std::size_t>(1, (lines[i].size() + width - 1) / width);
            if (i == cursor_line) {
                row_ = rows.size() + std::min(cursor_offset / width, count - 1);
                col_ = cursor_offset / width < count ? cursor_offset % width : width - 1;
            }
            for (std::size_t k = 0; k < count; ++k) {
                std::vector<Cell> row(width);
                for (std::size_t c = 0; c < width && k * width + c < lines[i].size(); ++c)
                    row[c] = lines[i][k * width + c];
                rows.push_back(std::move(row));
                wrapped.push_back(k + 1 < count);
            }
        }
        // Rows past the screen's height scroll off the top; the rows below stay blank.
        while (rows.size() > height_ && row_ > 0) {
            rows.erase(rows.begin());
            wrapped.erase(wrapped.begin());
            --row_;
        }
        rows.resize(height_, std::vector<Cell>(width));
        wrapped.resize(height_, false);
        cells_ = std::move(rows);
        wrapped_ = std::move(wrapped);
        width_ = width;
        pending_wrap_ = false;
    }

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
        wrapped_.erase(wrapped_.begin());
        wrapped_.push_back(false);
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
            wrapped_[row_] = true;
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
                wrapped_[row_] = false;
                break;
            case 'J':
                if (params == "2") {
                    for (auto& r : cells_)
                        for (auto& cell : r)
                            cell = Cell{};
                    wrapped_.assign(height_, false);
                    break;
                }
                for (std::size_t r = row_; r < height_; ++r)
                    wrapped_[r] = false;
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
    std::vector<bool> wrapped_;  // the row's line goes on in the next row
    std::size_t row_ = 0, col_ = 0;
    bool pending_wrap_ = false;
    std::string sgr_;
    std::size_t scrolled_ = 0;
};

}  // namespace lineedit_testing
