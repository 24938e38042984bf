// The documentation texts of the module's objects. The texts are written here
// with "\n" line ends; PythonDoc gives them with CR LF line ends, the form the
// module hands to Python.
#include <array>
#include <string>

#include "python/PythonModule.h"

namespace ax {

namespace {

constexpr const char* Placeholder = nullptr;

struct TDocEntry {
  const char* Text;   // nullptr: a placeholder for Object
  const char* Object; // the object and its kind, for placeholders
};

// clang-format off
constexpr TDocEntry Docs[PythonDocCount] = {
  /* 0 */ {"Tessivar for Microsoft Access is a DB API 2.0 module for Python that connects to\n"
           "Microsoft Access databases.\n"
           "\n"
           "Direct connection\n"
           "    The module reads and writes the database files itself, page by page: no\n"
           "    Microsoft Access installation and no database driver is needed, unlike\n"
           "    access through a database driver. Files .mdb and .accdb of all versions are\n"
           "    supported, and a read-only mode lets several users open one file.", nullptr},
  /* 1 */ {"Creates a new connection to the database.\n"
           "\n"
           "SYNTAX\n"
           "    connect(connection_string)\n"
           "    connect(parameter=value, ...)\n"
           "\n"
           "ARGUMENTS\n"
           "    `connection_string` is a text of the form parameter=value;parameter=value.\n"
           "    Instead of it, the connection parameters may be given as a sequence of named\n"
           "    parameters.\n"
           "\n"
           "CONNECTION PARAMETERS\n"
           "    `Database`: the path of the database file.\n"
           "    `ReadOnly`: opens the database in the read-only multi-user mode; `True` or\n"
           "    `False`, the default is `False`.\n"
           "    `PoolId`: the pool of connections to use.\n"
           "    `DisablePooling`: `True` or `False`, the default is `False`.\n"
           "\n"
           "RETURN VALUE\n"
           "    Returns a `connection` object.", nullptr},
  /* 2 */ {"Creates an object that holds a date value.\n\nSYNTAX\n    Date(year, month, day)\n\n"
           "ARGUMENTS\n    `year`, `month` and `day` are integers.\n\n"
           "RETURN VALUE\n    Returns a `datetime.date` object.", nullptr},
  /* 3 */ {"Creates an object that holds a time value.\n\nSYNTAX\n    Time(hour, minute, second[, tzinfo])\n\n"
           "ARGUMENTS\n    `hour` and `minute` are integers; `second` is a number whose fraction gives the\n"
           "    microseconds; `tzinfo` is an optional time zone object.\n\n"
           "RETURN VALUE\n    Returns a `datetime.time` object.", nullptr},
  /* 4 */ {"Creates an object that holds a time stamp value.\n\nSYNTAX\n"
           "    Timestamp(year, month, day[, hour[, minute[, second[, tzinfo]]]])\n\n"
           "ARGUMENTS\n    `year`, `month`, `day`, `hour` and `minute` are integers; `second` is a number\n"
           "    whose fraction gives the microseconds; `tzinfo` is an optional time zone object.\n\n"
           "RETURN VALUE\n    Returns a `datetime.datetime` object.", nullptr},
  /* 5 */ {"Creates an object that holds a date value from the given ticks value.\n\nSYNTAX\n"
           "    DateFromTicks(ticks)\n\nARGUMENTS\n    `ticks` is the number of seconds since the epoch.\n\n"
           "RETURN VALUE\n    Returns a `datetime.date` object in local time.", nullptr},
  /* 6 */ {"Creates an object that holds a time value from the given ticks value.\n\nSYNTAX\n"
           "    TimeFromTicks(ticks)\n\nARGUMENTS\n    `ticks` is the number of seconds since the epoch.\n\n"
           "RETURN VALUE\n    Returns a `datetime.time` object in local time.", nullptr},
  /* 7 */ {"Creates an object that holds a time stamp value from the given ticks value.\n\nSYNTAX\n"
           "    TimestampFromTicks(ticks)\n\nARGUMENTS\n    `ticks` is the number of seconds since the epoch.\n\n"
           "RETURN VALUE\n    Returns a `datetime.datetime` object in local time.", nullptr},
  /* 8 */ {"Creates an object that holds a binary value.\n\nSYNTAX\n    Binary(value)\n\n"
           "ARGUMENTS\n    `value` is a `str` or an object that offers the buffer protocol.\n\n"
           "RETURN VALUE\n    Returns a `binary` object.", nullptr},
  /* 9 */ {"The connection class encapsulates one open database: it provides methods for\n"
           "creating cursors, type casting and transaction handling. Connections are made\n"
           "with the `connect` function of the module.", nullptr},
  /* 10 */ {"Closes the connection.\n\nSYNTAX\n    close()\n\nREMARKS\n"
            "    The connection is unusable from here on: `InterfaceError` is raised for any\n"
            "    later operation on it or on its cursors. Closing a connection without\n"
            "    committing first rolls back the open transaction.", nullptr},
  /* 11 */ {"Creates a new cursor of the connection.\n\nSYNTAX\n    cursor()\n\nRETURN VALUE\n    Returns a `cursor` object.", nullptr},
  /* 12 */ {"Commits the current transaction.\n\nSYNTAX\n    commit()", nullptr},
  /* 13 */ {"Rolls the current transaction back.\n\nSYNTAX\n    rollback()\n\nREMARKS\n"
            "    Closing a connection without committing first rolls back as well.", nullptr},
  /* 14 */ {Placeholder, "`id` connection attribute"},
  /* 15 */ {Placeholder, "`pooled` connection attribute"},
  /* 16 */ {Placeholder, "`pool_id` connection attribute"},
  /* 17 */ {"The read-only connection string of the form parameter=value;parameter=value.",
            nullptr},
  /* 18 */ {Placeholder, "`autocommit` connection attribute"},
  /* 19 */ {"Adds rules that fetch columns as another Python type.\n\nSYNTAX\n"
            "    addtypecast(column, type)\n    addtypecast({column: type, ...})\n\nARGUMENTS\n"
            "    `column` is a type code (the `type_code` of a description item), a column name,\n"
            "    a description item, a type family such as `STRING`, or a tuple or list of\n"
            "    those; `type` is a Python type, or an int n for text of at most n characters.\n\n"
            "REMARKS\n    A rule of the connection affects all cursors of the connection; the cursor\n"
            "    has a method of its own for rules of one cursor.", nullptr},
  /* 20 */ {"Removes the type-cast rules of the connection.\n\nSYNTAX\n    cleartypecast()\n\n"
            "REMARKS\n    Rules of single cursors are not removed.", nullptr},
  /* 21 */ {Placeholder, "`messages` connection member"},
  /* 22 */ {Placeholder, "`errorhandler` connection member"},
  /* 23 */ {"A cursor of a connection: executes statements and fetches their rows.", nullptr},
  /* 24 */ {Placeholder, "`connection` cursor member"},
  /* 25 */ {Placeholder, "`description` cursor member"},
  /* 26 */ {Placeholder, "`rowcount` cursor member"},
  /* 27 */ {Placeholder, "`lastrowid` cursor member"},
  /* 28 */ {Placeholder, "`arraysize` cursor member"},
  /* 29 */ {Placeholder, "`rownumber` cursor member"},
  /* 30 */ {Placeholder, "`rowtype` cursor member"},
  /* 31 */ {Placeholder, "`close` cursor method"},
  /* 32 */ {Placeholder, "`execute` cursor method"},
  /* 33 */ {Placeholder, "`executemany` cursor method"},
  /* 34 */ {Placeholder, "`callproc` cursor method"},
  /* 35 */ {Placeholder, "`fetchone` cursor method"},
  /* 36 */ {Placeholder, "`fetchmany` cursor method"},
  /* 37 */ {Placeholder, "`fetchall` cursor method"},
  /* 38 */ {Placeholder, "`nextset` cursor method"},
  /* 39 */ {Placeholder, "`setinputsizes` cursor method"},
  /* 40 */ {Placeholder, "`setoutputsize` cursor method"},
  /* 41 */ {Placeholder, "`scroll` cursor method"},
  /* 42 */ {Placeholder, "`addtypecast` cursor method"},
  /* 43 */ {Placeholder, "`cleartypecast` cursor method"},
  /* 44 */ {Placeholder, "`messages` cursor member"},
  /* 45 */ {Placeholder, "`errorhandler` cursor member"},
  /* 46 */ {Placeholder, "`next` cursor method"},
  /* 47 */ {"Exception raised for important warnings like data truncations while inserting.\n"
            "It is a subclass of the Python `Exception` class.", nullptr},
  /* 48 */ {"Exception that is the base class of all other error exceptions.", nullptr},
  /* 49 */ {"Exception raised for errors that are related to the database interface rather\n"
            "than the database itself.", nullptr},
  /* 50 */ {"Exception raised for errors that are related to the database.", nullptr},
  /* 51 */ {"Exception raised for errors that are due to problems with the processed data,\n"
            "like division by zero or a numeric value out of range.", nullptr},
  /* 52 */ {"Exception raised for errors that are related to the database's operation and\n"
            "not necessarily under the control of the programmer, e.g. an unexpected\n"
            "disconnect occurs, the data source name is not found, a transaction could not\n"
            "be processed or a memory allocation error occurred.", nullptr},
  /* 53 */ {"Exception raised when the relational integrity of the database is affected,\n"
            "e.g. a foreign key check fails.", nullptr},
  /* 54 */ {"Exception raised when the database encounters an internal error, e.g. the\n"
            "cursor is not valid anymore or the transaction is out of sync.", nullptr},
  /* 55 */ {"Exception raised for programming errors, e.g. a table not found or already\n"
            "existing, a syntax error in the SQL statement or a wrong number of parameters.", nullptr},
  /* 56 */ {"Exception raised when a method or database API was used which is not supported\n"
            "by the database.", nullptr},
  /* 57 */ {Placeholder, "`xid` class"},
  /* 58 */ {Placeholder, "`xid.format_id` attribute"},
  /* 59 */ {Placeholder, "`xid.gtrid` attribute"},
  /* 60 */ {Placeholder, "`xid.bqual` attribute"},
  /* 61 */ {"An immutable object that holds binary data.\n\nSYNTAX\n    binary(value)\n\n"
            "ARGUMENTS\n    `value` is a `str` or an object that offers the buffer protocol.", nullptr},
  /* 62 */ {"The bytes that the object holds, or `None` when it holds none.", nullptr},
  /* 63 */ {Placeholder, "`DateTime` class"},
  /* 64 */ {Placeholder, "`DateTime.date` attribute"},
  /* 65 */ {Placeholder, "`DateTime.time` attribute"},
  /* 66 */ {Placeholder, "`DateTime.tzinfo` attribute"},
  /* 67 */ {"The description of one result column.", nullptr},
  /* 68 */ {"The name of the column.", nullptr},
  /* 69 */ {"The type code of the column.", nullptr},
  /* 70 */ {"The display size of the column.", nullptr},
  /* 71 */ {"The internal size of the column.", nullptr},
  /* 72 */ {"The precision of a numeric column.", nullptr},
  /* 73 */ {"The scale of a numeric column.", nullptr},
  /* 74 */ {"Whether the column accepts NULL values.", nullptr},
  /* 75 */ {"A family of database types. A type code is a member of the family when the\n"
            "family holds it (the `in` operator); `values` maps each code to its type name.", nullptr},
  /* 76 */ {"The base type of value types defined on top of the module.", nullptr},
  /* 77 */ {"The type of the `NaN` object, a value that is not a number.", nullptr},
  /* 78 */ {"The type of the `Infinity` object, the positive infinity.", nullptr},
  /* 79 */ {"The type of the negative infinity.", nullptr},
  /* 80 */ {Placeholder, "`connection_pool` class"},
  /* 81 */ {Placeholder, "`connection_pool.enabled` attribute"},
  /* 82 */ {Placeholder, "`connection_pool.id` attribute"},
  /* 83 */ {Placeholder, "`connection_pool.min_size` attribute"},
  /* 84 */ {Placeholder, "`connection_pool.max_size` attribute"},
  /* 85 */ {Placeholder, "`connection_pool.lifetime` attribute"},
  /* 86 */ {Placeholder, "`connection_pool.validate` attribute"},
  /* 87 */ {"Description is not available yet.", nullptr},
  /* 88 */ {"Description is not available yet.", nullptr},
  /* 89 */ {"Description is not available yet.", nullptr},
  /* 90 */ {"Description is not available yet.", nullptr},
  /* 91 */ {"Description is not available yet.", nullptr},
  /* 92 */ {"Description is not available yet.", nullptr},
  /* 93 */ {"Description is not available yet.", nullptr},
};
// clang-format on

std::string WithCrLf(const std::string& Text) {
  std::string R;
  R.reserve(Text.size() + 32);
  for (char C : Text) {
    if (C == '\n') R += '\r';
    R += C;
  }
  return R;
}

}  // namespace

const char* PythonDoc(int32_t Index) noexcept {
  static const std::array<std::string, PythonDocCount> Texts = [] {
    std::array<std::string, PythonDocCount> T;
    for (int32_t I = 0; I < PythonDocCount; ++I) {
      const TDocEntry& E = Docs[I];
      T[I] = E.Text ? WithCrLf(E.Text)
                    : std::string("Description of the ") + E.Object + " is not available yet.";
    }
    return T;
  }();
  if (Index < 0 || Index >= PythonDocCount) return "";
  return Texts[size_t(Index)].c_str();
}

}  // namespace ax
