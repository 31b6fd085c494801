// Text helpers shared by every module: lossy UTF-8 decoding, character boundaries and counts, trimming of Unicode
// white space, lowercase hex, the two base64 forms of the program (standard padded for file contents, URL-safe
// unpadded for keys and tokens), and time limits in seconds for messages.
// Callers: tools (output, arguments), stores, protocols. Thread safety: pure functions.
//
//   kit::utf8_lossy("a\xff");            // "a\uFFFD"
//   kit::trim("\u00a0 x \n");            // "x"
//   kit::base64url_decode("AQI");        // bytes 01 02; "AQI=" → "Invalid padding"
//   kit::hex_encode("\x01\xab");          // "01ab"
//   kit::seconds_text(1500ms);            // "1.5"
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/kit/result.h"

namespace kit {

// `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence becomes one U+FFFD (the
// substitution the Unicode Standard recommends); valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is entirely valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF). Runs of
// ASCII are skipped eight bytes at a time: it is on the searcher's hot path.
bool is_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at byte `at` of `bytes` (1 to 4), or the length of the maximal
// subpart of an ill-formed one, negated (-1 to -3): -k means byte `at + k` (or the end) does not continue it.
// `at` must be below the size.
int utf8_sequence_at(std::string_view bytes, std::size_t at);

// The code point at byte `i` of `bytes`, moving `i` past it; an ill-formed sequence gives U+FFFD and moves
// past its maximal subpart. `i` must be below the size.
char32_t next_code_point(std::string_view bytes, std::size_t& i);

// The number of code points in `bytes` as next_code_point reads them (an ill-formed sequence counts once per
// maximal subpart); on valid UTF-8, the number of characters.
std::size_t count_code_points(std::string_view bytes);

// The start of `bytes` that holds its first `most` code points, as next_code_point reads them (all of `bytes`
// when it has no more than that).
std::string_view first_code_points(std::string_view bytes, std::size_t most);

// The character boundary at or before byte `at` (`at` itself when it is the size): `at` moved back over
// continuation bytes, to 0 at the least.
std::size_t char_start_at_or_before(std::string_view bytes, std::size_t at);

// The character boundary at or after byte `at`: `at` moved forward over continuation bytes, to the size at most.
std::size_t char_start_at_or_after(std::string_view bytes, std::size_t at);

// `text` itself when it has at most `most` bytes; else its start, cut at a character boundary and ended with "…"
// (three bytes), `most` bytes at most in all; empty when not even the "…" fits. For quoting outside text in
// messages and records without quoting all of it.
std::string cut_with_ellipsis(std::string_view text, std::size_t most);

// The length of the longest start of `bytes` that does not end inside an unfinished character: when the last bytes
// begin a well-formed sequence whose remaining bytes are still to come, the length before them; otherwise the
// size. Lets a stream be decoded chunk by chunk with the result of decoding it whole.
std::size_t complete_utf8_prefix(std::string_view bytes);

// Appends the UTF-8 form of code point `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without the Unicode White_Space characters at both ends; a view into `text`. Bytes that are not
// valid UTF-8 are not white space.
std::string_view trim(std::string_view text);
// `text` without the Unicode White_Space characters at its end; a view into `text`.
std::string_view trim_end(std::string_view text);

// Whether `a` and `b` are the same bytes when ASCII letters are taken without their case (header names, hex).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Each byte as two lowercase hex digits, first byte first.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The memory a string takes when it must hold `needed` bytes and holds `capacity` now: as much again as it has
// (so that a text built piece by piece is copied a few times only), never more than `most` unless `needed` is.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::size_t most);
// Makes `text` hold `capacity` bytes, in memory of exactly that size, keeping what it holds (a string that grows
// by itself takes twice the memory it had, whatever it needs).
void grow_exactly(std::string& text, std::size_t capacity);

// URL percent-encoding: the unreserved characters (A-Z a-z 0-9 - . _ ~) as they are, every other byte as %XX.
std::string percent_encode(std::string_view text);
// The application/x-www-form-urlencoded form: A-Z a-z 0-9 * - . _ as they are, a space as '+', every other byte as
// %XX; appended to `out`.
void append_form_encoded(std::string& out, std::string_view text);

// A duration in whole seconds when it is whole ("10"), else with its fraction of milliseconds and no trailing
// zeros ("1.5", "0.25"), so that shrunk limits stay readable in messages. Below a millisecond is dropped.
std::string seconds_text(std::chrono::nanoseconds d);

// Standard alphabet (A-Z a-z 0-9 + /) with '=' padding to a multiple of four.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Decoding is strict: padding is required, and whitespace, the URL-safe symbols and a last symbol with
// spare bits set are refused. Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict like base64_decode, except that any '=' is refused ("Invalid padding").
Result<std::string> base64url_decode(std::string_view text);

}  // namespace kit
