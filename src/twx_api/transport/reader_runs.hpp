// The runs of the USB transport's readers, for a child made by fork.
//
// A reader that reads its port's descriptor itself holds duplicates of the
// port's descriptor and wake-up pipe. In a forked child those duplicates are
// still open although no thread there will ever read them (but the forking
// thread, when a reader forked inside a callback), and they are the parent's
// port. So every run is recorded here while it lasts, and the child closes
// their duplicates and marks each run as forked away: the forking reader,
// once its callback returns, stops without touching the port or the run
// event, which belong to the child's own connections from then on.
//
// The table is raw memory in the interpreter's dictionary, as the boards
// (mark_board.hpp), never freed, so that every copy of the module (loaded
// under two names) shares it. A run adds and removes itself holding the
// interpreter; the after-fork hook reads it holding it too.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "core/port_buffer.hpp"
#include "twx_api/transport/mark_board.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

// One reader run's entry: its buffer (null while it reads through the port
// object), and whether a fork has left it behind.
struct ReaderMark {
#ifdef TWX_HAVE_PORT_BUFFER
    twx::PortBuffer *buffer = nullptr;
#endif
    bool forked_away = false;
};

using ReaderRuns = RawList<ReaderMark>;

// The name says the layout: modules built with another layout use another table.
constexpr const char *kReaderRunsName = "twx_api.transport.reader_runs.v1";

// A run adds itself with list_add and takes itself out with list_remove
// (a run that a child's hook took out already is left as it is).
inline ReaderRuns *reader_runs() { return shared_block<ReaderRuns>(kReaderRunsName); }

// In a forked child: every run is forked away and its duplicates closed. The
// runs of the threads gone with the fork never end, so the table is emptied.
// Runs no Python code.
inline void runs_after_fork(ReaderRuns *runs) {
    for (size_t i = 0; i < runs->n; ++i) {
        ReaderMark *m = runs->items[i];
        m->forked_away = true;
#ifdef TWX_HAVE_PORT_BUFFER
        if (m->buffer) m->buffer->drop_descriptors();
#endif
    }
    runs->n = 0;
}

}  // namespace transport
}  // namespace twx
