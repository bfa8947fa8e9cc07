#pragma once
// Daemonising that tells the starting process how the start went: it waits
// until the daemon serves its control socket (and exits 0) or fails (and exits
// with the daemon's status, the reason on standard error), as a service
// manager expects of a forking daemon.
//
// The report travels over a socket pair made before the first fork. The
// daemon closes its end once it has reported, so an end of file without a
// report means that the daemon died before it could tell.
//
// Threads: everything but daemon_log_sink runs on the main thread; the sink
// keeps only the main thread's lines, so nothing here needs a lock.

namespace kovrel {

// Forks into the background: fork, setsid, fork, working directory "/",
// standard streams on /dev/null. Returns 0 in the daemon; the starting process
// never returns (it waits for the report and exits with its status). An errno
// when nothing could be forked.
int detach_with_report();

// The daemon's log sink: syslog, and until the report is made, the last line
// of the main thread at err or worse, which becomes the reason of a failure.
void daemon_log_sink(int level, const char* tag, const char* text);

// The daemon serves its control socket: the starting process exits 0. Only
// the first report counts; without detach_with_report nothing is sent.
void report_serving();

// The daemon ends with `status` before it has served: the starting process
// prints the last error line and exits with `status`.
void report_end(int status);

}  // namespace kovrel
