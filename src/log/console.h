#pragma once

#include <string>
#include <string_view>

class RepeatedLines;

// Diagnostic lines on standard output. Several threads print at once (main loop, sender
// thread, service threads), so each line goes out whole, and none of them ever waits for
// output (LineOutput).
namespace console {

void printLine(const std::string& line);

// While one lives, the lines this thread prints with printLine are one attempt of `lines`:
// a repeat of the attempt before prints nothing (RepeatedLines).
class RepeatedAttempt {
public:
    explicit RepeatedAttempt(RepeatedLines& lines);
    ~RepeatedAttempt();
    RepeatedAttempt(const RepeatedAttempt&) = delete;
    RepeatedAttempt& operator=(const RepeatedAttempt&) = delete;

private:
    RepeatedLines& lines_;
    RepeatedLines* outer_;
};
// This thread's attempt has gone where the one before did not: what it held goes out now.
void attemptChanged();
// Several lines in one write.
void printLines(const std::string& linesEndingInNewline);
// "<what>: <system error text>" for the current errno on standard error, as perror writes it.
void printError(const char* what);
// One line on standard error, for what an operator must see in the journal.
void printErrorLine(const std::string& line);
// The sender's six "index: " lines of one cycle: printed like printLines unless value lines
// are switched off. A service whose output goes to the system journal switches them off; at
// 1500 lines a second they would drown every other line there.
void printValueLines(const std::string& linesEndingInNewline);
// A line a read method prints for every call: left out with the value lines, since a front end
// polling a few times a second would otherwise fill the journal as they do.
void printCallLine(const std::string& line);
// Set once at start-up, before the threads that print start; shown by default.
void showValueLines(bool shown);

// A text from outside (a host or port name) for a printed line: control characters written
// as \n, \r, \t or \xHH, so a caller cannot end the line or steer a terminal. The value
// itself is stored and used as received.
std::string escaped(std::string_view text);

// Doubles on standard output use the stream's default notation until the first
// get_ft_raw_wrench call, and fixed notation with six decimals from then on. Kept as a flag
// rather than in std::cout's own format state, which threads would otherwise race on.
void useFixedNotation();
void useDefaultNotation();  // for tests
std::string formatDouble(double value);

}  // namespace console
