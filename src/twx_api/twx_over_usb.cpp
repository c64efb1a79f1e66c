// The USB transport: the adapter's serial port, its reader thread and the
// send path of framed TWX messages.
#include "pyglue/pybind11_calls.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/commands.hpp"
#include "core/frame_check.hpp"
#include "core/packing.hpp"
#include "core/port_buffer.hpp"
#include "core/wire.hpp"
#include "pyglue/attribute_access.hpp"
#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/finalizing.hpp"
#include "pyglue/held_lock.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"
#include "pyglue/released_later.hpp"
#include "twx_api/transport/boards_after_fork.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/transport/made_locks.hpp"
#include "twx_api/transport/port_openings.hpp"
#include "twx_api/transport/reader_runs.hpp"
#include "twx_api/transport/readers_at_exit.hpp"
#include "twx_api/transport/send_lock.hpp"
#include "twx_api/transport/transport_base.hpp"

namespace py = pybind11;
using pyglue::get_attr_or_none;
using pyglue::truth;
using twx::transport::exiting;
using twx::transport::InPython;
using twx::transport::note_made;
using twx::transport::no_readers_in_child;
using twx::transport::PortOp;
using twx::transport::SendBoard;
using twx::transport::SendSection;
using twx::transport::wait_for_readers_to_stay;

namespace {

// The adapter's USB identifiers.
constexpr long kAdapterVendorId = 0x0483;
constexpr long kAdapterProductIdMin = 0xA540;
constexpr long kAdapterProductIdMax = 0xA54A;

// Serial settings of the port object (seconds).
constexpr long kBaudRate = 115200;
constexpr double kReadTimeout = 0.8;
constexpr double kInterCharTimeout = 0.1;
// How long disconnect waits for the reader (seconds).
constexpr double kJoinTimeout = 1.0;
// The longest read timeout the direct route waits out itself (seconds); the
// port's own read takes longer ones.
constexpr double kLongestDirectWait = 1e9;
// How long the exit hook waits for a port's send lock to wake its reader (seconds).
constexpr double kExitWakeWait = 0.1;
// Pause after the bootloader command before the link is closed (seconds).
constexpr double kBootloaderPause = 0.1;
constexpr int kEnterBootloader = twx::commands::kAdapterEnterBootloader;

void check_port(py::handle port) { pyglue::exact(port, &PyUnicode_Type, "port", /*allow_none=*/true); }

bool is_current_thread(py::handle thread) {
    return !thread.is_none() && thread.is(pyglue::module_attr("threading", "current_thread")());
}

// The reader of the current connection is the one stored on the transport; a
// reader left over from an earlier connection must not touch the port.
bool is_current_reader(py::handle self) { return is_current_thread(get_attr_or_none(self, "_polling_thread")); }

// Bytes of a read result; whatever read returns that is not bytes goes through bytes().
py::bytes as_bytes(py::object data) {
    if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_steal<py::bytes>(data.release());
    PyObject *b = PyBytes_FromObject(data.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

// The transport's own members that the reader calls for every frame. When a
// subclass, an instance or a test replaces one of them, the replacement is
// called; otherwise the reader takes the direct C++ path to the same code.
struct Own {
    py::object is_connected;  // the property object in the class
    py::object process_pkt;   // the function behind the _process_pkt method
    py::object parse;         // parse_usb_address_flags as imported
    // pyserial's POSIX port class and its read, when the platform has them:
    // while the transport's port is exactly such a port, the reader reads
    // its descriptor itself.
    py::object serial_class;
    py::object serial_read;
    // The holds of transport locks, shared with the transport bases.
    twx::transport::Board *board = nullptr;
    // The sections of the transports' send locks.
    SendBoard *send_board = nullptr;
    // The readers' runs, for a forked child (reader_runs.hpp).
    twx::transport::ReaderRuns *runs = nullptr;
};

bool is_connected_impl(py::handle self);
void dispatch_impl(const Own &own, py::handle self, py::handle address, py::handle priority_bit,
                   const uint8_t *payload, size_t n, py::handle pkt);

// self.<name>, and whether it is the base's own method `own` bound to self.
bool is_own_method(py::handle self, PyObject *name, PyObject *own, py::object &bound) {
    bound = pyglue::get_attr(self, name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == own;
}

// The connection test of the loop; `own` tells whether it was the class's own.
bool reader_connected(py::handle self, const Own &own, bool &is_own) {
    py::handle name = PYGLUE_STR("is_connected");
    PyObject *found = pyglue::cpython::class_attribute(Py_TYPE(self.ptr()), name.ptr());
    is_own = found == own.is_connected.ptr();
    if (is_own) return is_connected_impl(self);
    return truth(py::getattr(self, name));
}

// Bytes of one read, as a view; `keep` holds the object they live in when
// they came from Python.
struct Chunk {
    const uint8_t *p = nullptr;
    size_t n = 0;
    py::object keep;
};

Chunk chunk_of(py::bytes b) {
    Chunk c;
    c.p = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(b.ptr()));
    c.n = static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
    c.keep = std::move(b);
    return c;
}

[[noreturn]] void raise_serial_error(const py::str &message) {
    pyglue::raise(pyglue::module_attr("serial", "SerialException").ptr(), message);
}

// One run of the reader: the framing state, and the buffer of the direct
// route with the port object it reads for.
class ReaderRun {
  public:
    ReaderRun(py::handle self, py::handle globals, const Own &own, InPython &presence)
        : self_(self), globals_(globals), own_(own), presence_(presence) {
        twx::transport::list_add(own_.runs, &mark_);
    }
    ~ReaderRun() {
        // Without the interpreter (a finalising interpreter ends the
        // thread), the table is not touched; no fork comes after.
        if (PyGILState_Check()) twx::transport::list_remove(own_.runs, &mark_);
    }
    ReaderRun(const ReaderRun &) = delete;
    ReaderRun &operator=(const ReaderRun &) = delete;

    twx::FrameReader fr;

    // Whether a fork has left this run behind: on the forking reader, in
    // the child, once its callback returns. The port and the run event are
    // the child's own connection's from then on.
    bool forked_away() const { return mark_.forked_away; }

    // Whether the reader may read the port's descriptor itself: the loop
    // uses the class's own connection test, dispatch and header parser, and
    // the port is a plain pyserial POSIX port whose read is its own.
    // Anything else keeps the pyserial route.
    void choose_route(bool own_connected) {
        direct_ = false;
        if (!own_connected || own_.serial_class.is_none()) return;
        py::object bound;
        if (!is_own_method(self_, PYGLUE_NAME("_process_pkt"), own_.process_pkt.ptr(), bound)) return;
        PyObject *parse = PyDict_GetItemWithError(globals_.ptr(), PYGLUE_STR("parse_usb_address_flags").ptr());
        if (!parse && PyErr_Occurred()) throw py::error_already_set();
        direct_ = parse == own_.parse.ptr();
    }

    // A read of up to n bytes, as the port's read answers it.
    Chunk read(size_t n) {
        py::object ser = pyglue::get_attr(self_, PYGLUE_NAME("_ser"));
#ifdef TWX_HAVE_PORT_BUFFER
        if (direct_ && plain_port(ser)) return read_direct(ser, n);
#endif
        return read_through_port(ser, n);
    }

  private:
    // The port's own read; bytes the direct route had already taken from the
    // port come first, so that no byte is lost when the route changes.
    Chunk read_through_port(const py::object &ser, size_t n) {
        std::string ahead;
#ifdef TWX_HAVE_PORT_BUFFER
        if (buffer_ && buffer_->available()) {
            size_t k = std::min(n, buffer_->available());
            ahead.assign(reinterpret_cast<const char *>(buffer_->data()), k);
            buffer_->consume(k);
            if (k == n) return chunk_of(py::bytes(ahead));
        }
#endif
        py::bytes got = as_bytes(pyglue::call_method(ser, PYGLUE_NAME("read"), py::int_(n - ahead.size())));
        if (ahead.empty()) return chunk_of(std::move(got));
        ahead.append(PyBytes_AS_STRING(got.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(got.ptr())));
        return chunk_of(py::bytes(ahead));
    }

#ifdef TWX_HAVE_PORT_BUFFER
    bool plain_port(const py::object &ser) {
        if (Py_TYPE(ser.ptr()) != reinterpret_cast<PyTypeObject *>(own_.serial_class.ptr())) return false;
        py::object bound;
        return is_own_method(ser, PYGLUE_NAME("read"), own_.serial_read.ptr(), bound);
    }

    // The buffer for this port, made (or made again) under the send lock, so
    // that the port cannot be closed while its descriptors are duplicated;
    // null when the port offers none, and then the port's own read is used.
    twx::PortBuffer *buffer_for(const py::object &ser) {
        if (buffer_ && bound_ser_.is(ser) && !buffer_->stale()) {
            // A port closed and opened again behind the reader's back has new descriptors.
            py::object fd = pyglue::get_attr(ser, PYGLUE_NAME("fd"));
            if (PyLong_CheckExact(fd.ptr()) && PyLong_AsLong(fd.ptr()) == bound_fd_) return buffer_.get();
        }
        SendSection section(own_.send_board, get_attr_or_none(self_, PYGLUE_STR("_send_lock")), PortOp::Look);
        std::unique_ptr<twx::PortBuffer> made;
        long fd = -1;
        if (truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")))) {
            py::object port_fd = pyglue::get_attr(ser, PYGLUE_NAME("fd"));
            py::object wake_fd = get_attr_or_none(ser, PYGLUE_STR("pipe_abort_read_r"));
            if (PyLong_CheckExact(port_fd.ptr()) && PyLong_CheckExact(wake_fd.ptr())) {
                fd = PyLong_AsLong(port_fd.ptr());
                made = std::make_unique<twx::PortBuffer>(static_cast<int>(fd),
                                                          static_cast<int>(PyLong_AsLong(wake_fd.ptr())));
                if (!made->valid()) made.reset();
            }
        }
        section.release();
        if (!made) return nullptr;
        if (buffer_ && buffer_->available()) made->adopt(buffer_->data(), buffer_->available());
        buffer_ = std::move(made);
        mark_.buffer = buffer_.get();
        bound_ser_ = ser;
        bound_fd_ = fd;
        return buffer_.get();
    }

    // The port's read, done here: whatever has arrived is taken into the
    // buffer, and only a read that must wait lets go of the interpreter.
    Chunk read_direct(const py::object &ser, size_t n) {
        if (!truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")))) {
            PyErr_SetNone(pyglue::module_attr("serial", "PortNotOpenError").ptr());
            throw py::error_already_set();
        }
        twx::PortBuffer *buf = buffer_for(ser);
        if (!buf) return read_through_port(ser, n);
        if (buf->available() < n) buf->fill_now();
        if (buf->available() < n) {
            // The port's timeout as it stands now: None waits as long as it takes.
            py::object timeout = pyglue::get_attr(ser, PYGLUE_NAME("timeout"));
            bool has_deadline = !timeout.is_none();
            auto deadline = twx::PortBuffer::Clock::now();
            if (has_deadline) {
                double seconds = pyglue::as_double(timeout);
                // A timeout that no deadline here can hold (not a number,
                // infinite, or beyond a lifetime) is judged by the port's own
                // read, as on the other route.
                if (!(seconds >= 0 && seconds <= kLongestDirectWait)) return read_through_port(ser, n);
                deadline += std::chrono::duration_cast<twx::PortBuffer::Clock::duration>(
                    std::chrono::duration<double>(seconds));
            }
            twx::PortBuffer::Status status;
            PyThreadState *state = presence_.release();
            try {
                status = buf->wait_for(n, has_deadline, deadline);
            } catch (...) {
                presence_.take_back(state);
                throw;
            }
            presence_.take_back(state);
            if (status == twx::PortBuffer::Status::Failed) {
                errno = buf->error();
                PyErr_SetFromErrno(PyExc_OSError);
                py::error_already_set os_error;
                raise_serial_error(pyglue::text("read failed: %S", os_error.value().ptr()));
            }
            if (status == twx::PortBuffer::Status::Hangup) {
                raise_serial_error(py::str("device reports readiness to read but returned no data "
                                           "(device disconnected or multiple access on port?)"));
            }
        }
        Chunk c;
        c.p = buf->data();
        c.n = std::min(n, buf->available());
        buf->consume(c.n);
        return c;
    }

    std::unique_ptr<twx::PortBuffer> buffer_;
    py::object bound_ser_;
    long bound_fd_ = -1;
#endif

    py::handle self_, globals_;
    const Own &own_;
    InPython &presence_;
    bool direct_ = false;
    twx::transport::ReaderMark mark_;
};

bool feed(twx::FrameReader &fr, const Chunk &c) { return fr.feed(c.p, c.n); }

// One iteration of the reader: a frame read in step, or one hunted byte
// (followed by the rest of the header once a start byte turns up).
void reader_iteration(py::handle self, ReaderRun &run, py::handle globals, const Own &own) {
    twx::FrameReader &fr = run.fr;
    if (fr.next() == twx::FrameReader::Step::HuntByte) {
        feed(fr, run.read(fr.want()));
        if (fr.next() != twx::FrameReader::Step::HeaderRest) return;
    }
    feed(fr, run.read(fr.want()));
    // The word is unpacked before the length byte is judged, so a replaced
    // unpacker sees every whole header, also one whose length is refused.
    if (!fr.header_complete()) return;

    py::object address, priority_bit;
    PyObject *parse = pyglue::module_global(globals, PYGLUE_STR("parse_usb_address_flags"));
    if (parse == own.parse.ptr()) {
        twx::HeaderFields f = twx::parse_header_word(fr.header_word());
        address = py::int_(f.address);
        priority_bit = py::int_(f.priority_bit);
    } else {
        py::object fields = py::reinterpret_borrow<py::object>(parse)(py::int_(fr.header_word()));
        address = fields[py::int_(0)];
        priority_bit = fields[py::int_(1)];
    }
    if (fr.next() != twx::FrameReader::Step::Body) return;

    Chunk body = run.read(fr.want());
    if (!feed(fr, body)) return;
    size_t length = static_cast<size_t>(fr.length());

    py::object method;
    if (is_own_method(self, PYGLUE_NAME("_process_pkt"), own.process_pkt.ptr(), method)) {
        dispatch_impl(own, self, address, priority_bit, body.p, length, py::handle());
    } else {
        py::bytes payload(reinterpret_cast<const char *>(body.p), length);
        method(address, payload, priority_bit);
    }
}

// Closing the port and writing to it exclude each other: both happen under
// the send lock, so a write never reaches a descriptor that was closed (or
// already reused by another open) under it. A close asked for from within a
// section of the lock on this thread (a finaliser run inside a write) is
// queued on it: done once that section's own operation is over.
void close_port(SendBoard *board, py::handle self, py::handle ser) {
    SendSection section(board, get_attr_or_none(self, PYGLUE_STR("_send_lock")), PortOp::Close);
    if (section.nested()) {
        section.queue(PortOp::Close, ser);
        return;
    }
    ser.attr("close")();
    section.release();
}

void close_port_if_ours(SendBoard *board, py::handle self) {
    if (!is_current_reader(self)) return;
    py::object ser = get_attr_or_none(self, "_ser");
    if (!ser.is_none()) close_port(board, self, ser);
}

// After fork, in the child: the readers that ran at the fork are gone, but
// the forking thread when it is one; the boards' hook has dropped every
// port and made every run event new (boards_after_fork.hpp). The forking
// reader's run is left behind: it stops once its callback returns, and its
// thread is no transport's reader any more, so that the child's connect(),
// from any of its threads, neither waits for a callback that may never
// return nor finds a reader to wait for. Returned: the transport the
// forking thread read for, if any.
py::object readers_gone_in_child(const py::dict &live_readers) {
    py::int_ me(PyThread_get_thread_ident());
    py::object mine = live_readers.attr("get")(me);
    for (py::handle reader : py::list(live_readers.attr("keys")())) {
        if (!reader.equal(me)) live_readers.attr("pop")(reader);
    }
    if (!mine.is_none()) {
        try {
            if (is_current_reader(mine)) pyglue::set_attr(mine, PYGLUE_NAME("_polling_thread"), py::none());
        } catch (py::error_already_set &failure) {
            failure.discard_as_unraisable(mine);
        }
    }
    return mine;
}

// Wakes a reader that waits in a read, so that it sees the cleared run event
// now instead of at the end of its read timeout. The port's wake-up pipe
// lives as long as the port is open, and the reader may be closing it this
// very moment: the wake-up happens under the send lock, only while the port
// is still open. A write that holds the lock for longer than the reader's
// join timeout (an adapter that takes no data) is not waited for: the reader
// then stops at its read timeout, as it would without the wake-up.
// From within a section of the lock on this thread, the wake-up is done at
// once unless that section closes the port (a write leaves the wake-up pipe
// alone), else queued on it.
void wake_reader(SendBoard *board, py::handle self, py::handle ser, double wait) {
    py::object cancel = get_attr_or_none(ser, "cancel_read");
    if (cancel.is_none()) return;
    py::object lock = get_attr_or_none(self, PYGLUE_STR("_send_lock"));
    if (lock.is_none()) {
        cancel();
        return;
    }
    SendSection section(board, lock, PortOp::Wake, wait);
    if (!section.taken()) return;
    if (section.nested() && section.outer_op() == PortOp::Close) {
        section.queue(PortOp::Wake, ser);
        return;
    }
    if (truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")))) cancel();
    section.release();
}

// The reader's run event cleared, on the reader thread: the look-up may run
// code of the caller's (a property), so it goes as any call into Python code.
void stop_running(py::handle self) {
    pyglue::call_method(pyglue::get_attr(self, PYGLUE_NAME("_polling_thread_event")), PYGLUE_NAME("clear"));
}

// A BaseException that is no Exception (SystemExit from sys.exit() in a
// callback) ends the reader, as it ends any thread; threading drops a
// SystemExit without a word, so the reader says why it stopped. Should the
// logging fail, the reader ends all the same (the failure goes to the
// unraisable hook).
void log_reader_end(const Own &own, py::handle self, py::error_already_set &e) {
    try {
        twx::transport::LogMark marked(own.board);  // a finaliser run there may change registrations
        py::object trace = e.trace() ? e.trace() : py::none();
        py::object logger = pyglue::get_attr(self, PYGLUE_NAME("logger"));
        pyglue::get_attr(logger, PYGLUE_NAME("error"))(
            pyglue::text("Polling thread stopped by %R", e.value().ptr()),
            py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
    } catch (py::error_already_set &failure) {
        failure.discard_as_unraisable("logging why the polling thread stopped");
    }
}

void reader_loop(py::handle self, py::handle globals, const Own &own) {
    SendBoard *send_board = own.send_board;
    py::object serial_error = pyglue::module_attr("serial", "SerialException");
    InPython presence;
    ReaderRun run(self, globals, own, presence);
    bool own_connected = false;
    try {
        presence.stay_if_exiting();
        while (!run.forked_away() && reader_connected(self, own, own_connected)) {
            try {
                run.choose_route(own_connected);
                reader_iteration(self, run, globals, own);
            } catch (py::error_already_set &e) {
                if (e.matches(serial_error) || e.matches(PyExc_KeyboardInterrupt)) {
                    if (!run.forked_away()) stop_running(self);
                } else if (e.matches(PyExc_Exception)) {
                    // With the traceback: a callback's KeyError says little by its text alone.
                    py::object trace = e.trace() ? e.trace() : py::none();
                    py::object logger = pyglue::get_attr(self, PYGLUE_NAME("logger"));
                    twx::transport::LogMark marked(own.board);  // a finaliser run there may change registrations
                    pyglue::get_attr(logger, PYGLUE_NAME("warning"))(
                        pyglue::text("Error in polling thread: %S", e.value().ptr()),
                        py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
                    run.fr.resync();
                } else {
                    log_reader_end(own, self, e);
                    throw;
                }
            }
            presence.stay_if_exiting();
        }
    } catch (...) {
        // The interpreter is finalising and ends this thread in an implicit
        // call into Python code (a comparison, a raw store; the calls, drops
        // and look-ups themselves stop the unwind where it starts): nothing
        // here may touch Python any more.
        if (pyglue::thread_ends()) presence.stay();
        // Whatever ends the reader leaves the transport stopped and the port
        // closed, unless a newer connection has taken over.
        if (is_current_reader(self)) stop_running(self);
        close_port_if_ours(send_board, self);
        throw;
    }
    close_port_if_ours(send_board, self);
}

// n bytes as a new list of ints.
py::list byte_list(const uint8_t *p, size_t n) {
    py::list out(n);
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromLong(p[i]));
    return out;
}

// pkt as a new list of ints; bytes take the fast path.
py::list payload_list(py::handle pkt) {
    if (PyBytes_Check(pkt.ptr())) {
        return byte_list(reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(pkt.ptr())),
                         static_cast<size_t>(PyBytes_GET_SIZE(pkt.ptr())));
    }
    PyObject *l = PySequence_List(pkt.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Looks address up in the table; absent means nullptr. Only a missing key is
// absence: any other lookup error propagates.
py::object lookup_callback(py::handle table, py::handle address) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *cb = PyDict_GetItemWithError(table.ptr(), address.ptr());
        if (!cb && PyErr_Occurred()) throw py::error_already_set();
        return cb ? py::reinterpret_borrow<py::object>(cb) : py::object();
    }
    PyObject *cb = pyglue::call_or_stay([&] { return PyObject_GetItem(table.ptr(), address.ptr()); });
    if (cb) return py::reinterpret_steal<py::object>(cb);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

bool is_connected_impl(py::handle self) {
    // A transport whose constructor failed early has neither attribute: it is
    // simply not connected (its finaliser must not raise).
    py::object event = get_attr_or_none(self, PYGLUE_STR("_polling_thread_event"));
    py::object ser = get_attr_or_none(self, PYGLUE_STR("_ser"));
    if (event.is_none() || ser.is_none()) return false;
    return truth(pyglue::call_method(event, PYGLUE_NAME("is_set"))) &&
           truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")));
}

// `with self._lock:` around the lookup and the call of the callback. The
// payload is either `n` bytes at `payload`, or the sequence `pkt`.
// Registration changes queued on the hold while the callback runs are applied
// when it returns or raises, before the lock is released; everything the
// dispatch lets go of is dropped after (dispatch_registrations.hpp). Declared
// before the hold, so released after it: the queue's leftovers, the lock, the
// table, the callback and the payload list.
void dispatch_impl(const Own &own, py::handle self, py::handle address, py::handle priority_bit,
                   const uint8_t *payload, size_t n, py::handle pkt) {
    pyglue::ReleasedLater later;
    py::object lock = pyglue::get_attr(self, PYGLUE_NAME("_lock"));
    py::object table, callback, values;
    twx::transport::LockHold hold(own.board, self, lock, /*dispatch=*/true, later);
    try {
        table = pyglue::get_attr(self, PYGLUE_NAME("_callbacks"));
        callback = lookup_callback(table, address);
        if (callback) {
            values = pkt ? payload_list(pkt) : byte_list(payload, n);
            PyObject *args[] = {address.ptr(), values.ptr(), priority_bit.ptr()};
            PyObject *r = pyglue::vectorcall(callback.ptr(), args, 3, nullptr);
            if (!r) throw py::error_already_set();
            if (r == Py_None) {
                Py_DECREF(r);
            } else {
                later.keep(r);
            }
        }
    } catch (py::error_already_set &) {
        hold.release_after_error();
        throw;
    }
    hold.apply();
    hold.release();
}

// -------------------------------------------------- bodies behind the defs

bool call_check(const py::object &bound, py::handle arg) {
    PyObject *args[] = {arg.ptr()};
    PyObject *r = pyglue::vectorcall(bound.ptr(), args, 1, nullptr);
    if (!r) throw py::error_already_set();
    return truth(py::reinterpret_steal<py::object>(r));
}

// One write, under the send lock when there is one; the port is tested under
// the same lock, so it cannot be closed between the test and the write.
// False when the port is not open. A write asked for from within a section of
// the lock on this thread (a finaliser run inside pyserial's write, whose
// frame is not all out yet) is queued on that section: written whole after
// its operation, in order, before the lock is let go. The port is judged as
// the queue will leave it.
bool write_frame(SendBoard *board, const py::object &ser, const py::object &lock, const py::bytes &frame) {
    SendSection section(board, lock, PortOp::Write);
    if (section.nested()) {
        bool open = !section.close_queued(ser) && truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")));
        if (open) section.queue(PortOp::Write, ser, frame);
        return open;
    }
    bool open = truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")));
    if (open) pyglue::call_method(ser, PYGLUE_NAME("write"), frame);
    section.release();
    return open;
}

// The getter of is_connected, which user loops poll: a plain method
// descriptor of the class, named TwxOverUsb.is_connected.
PyObject *is_connected_getter(PyObject *self, PyObject *) {
    return pyglue::raw_call([&]() -> PyObject * { return PyBool_FromLong(is_connected_impl(self)); });
}
PyMethodDef kIsConnected = {"is_connected",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(is_connected_getter)),
                            METH_NOARGS, "is_connected($self, /)\n--\n\n"};

// What the send path does itself while it is in use: the module's globals,
// and the functions whose work it does while they are the ones in use.
struct SendState {
    py::object globals, build, check_id, check_payload;
    SendBoard *send_board;
    twx::transport::Board *board;  // where its log calls are marked
};

// _send_TWX(self, address, data, priority, can_high_speed).
bool send(const SendState &st, py::handle self, py::handle address, py::handle data, py::handle priority,
          py::handle can_high_speed) {
    py::int_ addr = pyglue::as_int(address, "address");
    py::list payload = pyglue::exact_list(data, "data");
    bool prio = truth(priority);
    bool high_speed = truth(can_high_speed);

    py::object bound;
    bool ok = is_own_method(self, PYGLUE_NAME("_check_twx_id_range"), st.check_id.ptr(), bound)
                  ? twx::transport::valid_twx_address(addr)
                  : call_check(bound, addr);
    if (!ok) {
        twx::transport::log_marked(st.board, self, PYGLUE_NAME("error"), "Invalid TWX ID: " + pyglue::str(addr));
        return false;
    }
    ok = is_own_method(self, PYGLUE_NAME("_check_twx_payload_size"), st.check_payload.ptr(), bound)
             ? twx::transport::valid_twx_payload(payload)
             : call_check(bound, payload);
    if (!ok) {
        twx::transport::log_marked(st.board, self, PYGLUE_NAME("warning"),
                                   "Invalid payload length for address " + pyglue::str(addr) + " - len " +
                                       std::to_string(py::len(payload)));
        return false;
    }

    // The header word from the module's build_usb_address_flags, looked
    // up now; while it is the imported one, the same word is made here.
    PyObject *build = pyglue::module_global(st.globals, PYGLUE_STR("build_usb_address_flags"));
    uint16_t hw;
    if (build == st.build.ptr()) {
        hw = twx::header_word(static_cast<uint32_t>(pyglue::int_and(addr, twx::kAddressMask)), prio, high_speed);
    } else {
        py::object word = py::reinterpret_borrow<py::object>(build)(addr, py::arg("priority") = prio,
                                                                    py::arg("can_high_speed") = high_speed);
        // Two bytes, little-endian, as struct '<H' packs them.
        py::bytes header = pyglue::module_attr("struct", "pack")("<H", word);
        hw = twx::packing::u16_le(reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(header.ptr())));
    }
    // bytes() gives the interpreter's errors for elements that are no
    // byte values, so they are raised even when the port is closed.
    py::bytes body = pyglue::steal<py::bytes>(PyBytes_FromObject(payload.ptr()));
    std::string frame = twx::encode_frame(hw, reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(body.ptr())),
                                          static_cast<size_t>(PyBytes_GET_SIZE(body.ptr())));
    py::object ser = pyglue::get_attr(self, PYGLUE_NAME("_ser"));
    // Under the send path's own lock (see the constructor); a transport
    // made without one writes unguarded.
    if (!write_frame(st.send_board, ser, get_attr_or_none(self, PYGLUE_STR("_send_lock")), py::bytes(frame))) {
        twx::transport::log_marked(st.board, self, PYGLUE_NAME("warning"), "Serial port not connected");
        return false;
    }
    return true;
}

// The constructor's parameters, the same for the deprecated name.
constexpr const char *kInitParams =
    "port: Optional[str] = None, connect_on_init: bool = True, logger: Optional[logging.Logger] = None";

}  // namespace

PYGLUE_MODULE(twx_over_usb, m) {
    py::options options;
    pyglue::plain_docstrings(options);

    // The base class and the header-word functions, under the bare module
    // names first (package directory on the path), else from the package.
    // As with `from x import y`, a bare module that lacks a name counts as a
    // failed import.
    auto imported = pyglue::from_siblings({{"_twx", "TWX"},
                                           {"_protocol", "parse_usb_address_flags"},
                                           {"_protocol", "build_usb_address_flags"}});
    py::object twx_base = imported[0], parse = imported[1], build = imported[2];
    m.attr("TWX") = twx_base;
    m.attr("parse_usb_address_flags") = parse;
    m.attr("build_usb_address_flags") = build;
    m.attr("logger") = pyglue::get_logger("twx_api.twx_over_usb");

    // Module globals are looked up at each use, so they can be patched.
    py::object globals = m.attr("__dict__");
    py::dict annotation_names = twx::transport::annotation_names();

    // The sections of the send locks, shared by every module that writes (see send_lock.hpp).
    SendBoard *send_board = twx::transport::send_board();
    // The holds of transport locks and the log calls, shared with the transport bases.
    twx::transport::Board *board = twx::transport::dispatch_board();

    pyglue::ClassBuilder b(m, "TwxOverUsb", py::make_tuple(twx_base));
    py::object cls = b.cls();
    b.scope(annotation_names);

    twx::transport::MadeTable *made = twx::transport::made_table();
    b.def("__init__", kInitParams, nullptr, nullptr,
          [cls, made](py::object self, py::object port, py::object connect_on_init, py::object logger) {
              check_port(port);
              pyglue::super_attr(cls, self, "__init__")(py::arg("logger") = logger);
              self.attr("_port") = port;
              self.attr("_ser") = pyglue::module_attr("serial", "Serial")(
                  py::arg("baudrate") = kBaudRate, py::arg("timeout") = kReadTimeout,
                  py::arg("interCharTimeout") = kInterCharTimeout);
              self.attr("_polling_thread_event") = pyglue::module_attr("threading", "Event")();
              self.attr("_polling_thread") = py::none();
              // Frames from several threads (a callback on the reader, the
              // caller) must not interleave on the line; the callback lock is
              // held while callbacks run, so the send path has a lock of its own.
              py::object send_lock = pyglue::module_attr("threading", "Lock")();
              self.attr("_send_lock") = send_lock;
              // Both the library's, for a forked child to make anew.
              note_made(made, self, &twx::transport::Made::send_lock, send_lock);
              note_made(made, self, &twx::transport::Made::event, self.attr("_polling_thread_event"));
              if (truth(connect_on_init)) self.attr("connect")(py::arg("port") = port);
          });

    twx::transport::PortOpenings *openings = twx::transport::port_openings();
    b.def("connect", "port: Optional[str] = None", nullptr, nullptr, [cls, board, send_board, openings](py::object self, py::object port) {
        check_port(port);
        self.attr("disconnect")();
        // A reader that is still leaving (stopped by an error, or past the
        // wait of disconnect) closes the port on its way out: let it finish
        // before the port is opened again.
        // Past the exit hook a reader stays where it is and leaves no more.
        py::object previous = get_attr_or_none(self, "_polling_thread");
        if (!previous.is_none() && !is_current_thread(previous) && truth(previous.attr("is_alive")()) &&
            !exiting.load()) {
            previous.attr("join")();
        }
        if (truth(port)) self.attr("_port") = port;
        if (!truth(self.attr("_port"))) self.attr("_port") = cls.attr("get_port")();
        if (!truth(self.attr("_port"))) return false;

        py::object ser = self.attr("_ser");
        try {
            ser.attr("port") = self.attr("_port");
            twx::transport::OpeningPort opening(openings);  // a fork waits for it (port_openings.hpp)
            ser.attr("open")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            twx::transport::log_marked(
                board, self, PYGLUE_NAME("error"),
                pyglue::text("Couldn't connect to port %S: %S", self.attr("_port").ptr(), e.value().ptr()));
            return false;
        }
        try {
            ser.attr("flushInput")();
            ser.attr("flushOutput")();
            ser.attr("read")(ser.attr("in_waiting"));
            self.attr("_polling_thread_event").attr("set")();
            py::object thread = pyglue::module_attr("threading", "Thread")(
                py::arg("target") = self.attr("_polling_thread_worker"), py::arg("daemon") = true);
            self.attr("_polling_thread") = thread;
            thread.attr("start")();
        } catch (py::error_already_set &) {
            // Do not leave a half-made connection behind: the port is closed again.
            self.attr("_polling_thread_event").attr("clear")();
            try {
                close_port(send_board, self, ser);
            } catch (py::error_already_set &) {
            }
            throw;
        }
        return true;
    });

    b.def("disconnect", "", "-> None", nullptr, [send_board](py::object self) {
        if (!truth(self.attr("is_connected"))) return;
        self.attr("_polling_thread_event").attr("clear")();
        py::object thread = self.attr("_polling_thread");
        // On the reader thread itself (a callback, or the finaliser running
        // there) there is nothing to wait for: the reader stops after this
        // iteration.
        if (!thread.is_none() && truth(thread.attr("is_alive")()) && !is_current_thread(thread)) {
            if (exiting.load()) {
                // Past the exit hook the reader stays where it is and will not
                // close the port: that is done here, as its leaving would have.
                close_port(send_board, self, self.attr("_ser"));
                return;
            }
            // The wait for the send lock counts against the join timeout.
            auto start = std::chrono::steady_clock::now();
            wake_reader(send_board, self, self.attr("_ser"), kJoinTimeout);
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            thread.attr("join")(std::max(0.0, kJoinTimeout - spent.count()));
        }
    });

    // Filled once the class is complete; shared by the reader runs of this module.
    auto own = std::make_shared<Own>();
    // The running readers' transports by thread, for the exit hook to wake.
    py::dict live_readers;
    b.def("_polling_thread_worker", "", nullptr, nullptr, [globals, own, live_readers](py::object self) {
        py::int_ reader(PyThread_get_thread_ident());
        live_readers[reader] = self;
        try {
            reader_loop(self, globals, *own);
        } catch (...) {
            // The finalising interpreter ends this thread: nothing may touch
            // Python any more, and the unwind may not leave a body.
            pyglue::stay_if_thread_ends();
            live_readers.attr("pop")(reader, py::none());
            throw;
        }
        live_readers.attr("pop")(reader, py::none());
    });

    b.def("_process_pkt", "address, pkt, priority_bit", nullptr, nullptr,
          [own](py::handle self, py::handle address, py::handle pkt, py::handle priority_bit) {
              dispatch_impl(*own, self, address, priority_bit, nullptr, 0, pkt);
          });

    // The base's checks as they stand in the class, for the send path's direct way.
    py::object base_ns = twx_base.attr("__dict__");
    SendState send_state{globals, build, base_ns["_check_twx_id_range"], base_ns["_check_twx_payload_size"],
                         send_board, board};
    b.def("_send_TWX", "address, data, priority=True, can_high_speed=False", nullptr, nullptr,
          [send_state](py::handle self, py::handle address, py::handle data, py::handle priority,
                       py::handle can_high_speed) {
              return send(send_state, self, address, data, priority, can_high_speed);
          });

    b.def("enter_bootloader", "", "-> None", "To put the CAN adapter itself into bootloader mode",
          [](py::object self) {
              py::list payload;
              payload.append(kEnterBootloader);
              self.attr("_send_TWX")(twx::kDirectAddress, payload);
              pyglue::module_attr("time", "sleep")(kBootloaderPause);
              self.attr("close")();
          });

    b.static_def("get_ports", "", "-> list[str]", nullptr, []() {
        py::list out;
        py::object ports = pyglue::module_attr("serial.tools.list_ports", "comports")();
        py::int_ vendor(kAdapterVendorId), pid_min(kAdapterProductIdMin), pid_max(kAdapterProductIdMax);
        for (py::handle p : ports) {
            py::object vid = p.attr("vid");
            if (vid.is_none() || !vid.equal(vendor)) continue;
            py::object pid = p.attr("pid");
            if (pid.is_none() || !(pid >= pid_min && pid <= pid_max)) continue;
            out.append(p.attr("device"));
        }
        return out;
    });

    b.static_def("get_port", "", "-> str", "Autodiscover the serial port for TWX over USB",
                 [cls, globals]() -> py::object {
                     py::object ports = cls.attr("get_ports")();
                     size_t n = py::len(ports);
                     if (n == 1) return ports[py::int_(0)];
                     py::object logger = globals["logger"];
                     if (n == 0) {
                         logger.attr("warning")("No serial ports found");
                     } else {
                         logger.attr("warning")(
                             "Found multiple serial ports. Manually select one. Available ports: " +
                             pyglue::str(ports));
                     }
                     return py::str("");
                 });

    pyglue::add_c_property(cls, &kIsConnected);

    own->is_connected = cls.attr("__dict__")["is_connected"];
    own->process_pkt = cls.attr("__dict__")["_process_pkt"];
    own->parse = parse;
    own->board = board;
    own->send_board = send_board;
    own->runs = twx::transport::reader_runs();
#ifdef TWX_HAVE_PORT_BUFFER
    // pyserial's POSIX port, for the reader's direct route; without it (or
    // without pyserial) every read goes through the port object.
    try {
        py::object posix_port = pyglue::from_import("serial.serialposix", "Serial");
        own->serial_class = posix_port;
        own->serial_read = posix_port.attr("__dict__")["read"];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        own->serial_class = py::none();
    }
#else
    own->serial_class = py::none();
#endif
    m.attr("TwxOverUsb") = cls;
#if defined(__GLIBC__)
    // Before the interpreter finalises, running readers stay where they are
    // (only glibc ends a thread by unwinding its C++ frames), and blocking
    // requests inside callbacks end (exit_begun.hpp).
    twx::transport::publish_exiting();
    pyglue::module_attr("atexit", "register")(py::cpp_function([live_readers, send_board]() {
        exiting.store(true);
        // A reader waiting in its port's read stands still as soon as it is woken.
        for (py::handle t : py::list(live_readers.attr("values")())) {
            try {
                wake_reader(send_board, t, get_attr_or_none(t, "_ser"), kExitWakeWait);
            } catch (py::error_already_set &) {
            }
        }
        wait_for_readers_to_stay(kJoinTimeout);
    }));
    // The readers' part of the child's state; the boards' part comes first,
    // from the hook registered before this one (boards_after_fork.hpp), so
    // that what readers_gone_in_child runs finds them clean and their locks free.
    twx::transport::boards_fork_hook();
    pyglue::module_attr("os", "register_at_fork")(
        py::arg("before") = py::cpp_function([openings]() { twx::transport::wait_for_opens(openings); }),
        py::arg("after_in_child") = py::cpp_function([live_readers, openings]() {
            twx::transport::openings_after_fork(openings);
            py::object mine = readers_gone_in_child(live_readers);
            no_readers_in_child(!mine.is_none());
        }));
#endif

    pyglue::ClassBuilder d(m, "TWX_over_USB", py::make_tuple(cls), "Deprecated compatibility name of TwxOverUsb.");
    py::object dep = d.cls();
    d.scope(annotation_names);
    d.def("__init__", kInitParams, nullptr, nullptr,
          [dep](py::object self, py::object port, py::object connect_on_init, py::object logger) {
              check_port(port);
              // stacklevel 2: past the def in front of this body, to the caller's line
              pyglue::warn("TWX_over_USB is deprecated; use TwxOverUsb instead.", PyExc_FutureWarning, 2);
              pyglue::super_attr(dep, self, "__init__")(py::arg("port") = port,
                                                        py::arg("connect_on_init") = connect_on_init,
                                                        py::arg("logger") = logger);
          });
    m.attr("TWX_over_USB") = dep;
}
