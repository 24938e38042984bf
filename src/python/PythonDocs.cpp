// The documentation texts of the module's objects, with "\n" line ends as
// Python's own texts have. A method's text starts with its signature in the
// form Python reads for `__text_signature__` ("name(params)\n--\n\n"), so
// that `inspect.signature` and `help` show its parameters.
#include <array>
#include <string>

#include "python/PythonModule.h"

namespace ax {

namespace {

// The null Text that marks an entry whose documentation is still to be written. PythonDoc tests
// Text for null, not for this name, so a literal nullptr in an entry acts the same. Such an entry
// gets a generated text built from its Object label. For example, entry 21 becomes "Description of
// the `messages` connection member is not available yet.", and entry 57 becomes "Description of
// the `xid` class is not available yet.".
constexpr const char* Placeholder = nullptr;

struct TDocEntry {
  // A static string literal that the built text copies, so it must outlive nothing beyond the
  // first PythonDoc call. Lines end in "\n" and the last line has no trailing newline. A method's
  // signature is not written here: WithSignature puts it in front from the Signatures table.
  const char* Text;   // nullptr: a placeholder for Object
  // Read only when Text is null. It is put word for word between "Description of the " and " is
  // not available yet.", so it must read as a noun phrase. Its backticks are kept as they are, as
  // in "`nextset` cursor method".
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
           "    connect(connection_string, parameter=value, ...)\n"
           "\n"
           "ARGUMENTS\n"
           "    `connection_string` is a text of the form parameter=value;parameter=value.\n"
           "    A value in double quotes is one value, blanks and \";\" inside it included;\n"
           "    a double quote inside it is written twice; a quote left open is an error.\n"
           "    Instead of it, or after it, the connection parameters may be given as named\n"
           "    arguments; each value is taken as its text, exactly. A parameter is given\n"
           "    once, by one of its names.\n"
           "\n"
           "CONNECTION PARAMETERS\n"
           "    `Database`: the path of the database file (.mdb or .accdb); required.\n"
           "    `ReadOnly`: opens the database in the read-only multi-user mode; `True` or\n"
           "    `False`, the default is `False`.\n"
           "    `ExclusiveLock`: opens the file for this connection alone; `True` or\n"
           "    `False`, the default is `False`.\n"
           "    `Charset`: the code page of the file's text, such as `acCP1252`; the\n"
           "    default is `acDefault`, the file's own.\n"
           "    `CacheSize`: the number of page slots of the page cache; the default is 50.\n"
           "    `CacheLifetime`: the age in milliseconds after which a commit drops a page\n"
           "    from the cache; the default is 500.\n"
           "    `PartialIndex`: how an index is chosen for conditions it covers in part:\n"
           "    `apFirstFound`, `apSmallest` or `apNotUsed`; the default is `apFirstFound`.\n"
           "    With the first two any index whose leading columns the conditions bind\n"
           "    may serve them (the narrowest range wins; `apSmallest` breaks ties by\n"
           "    the index with the fewest keys); with `apNotUsed` an index serves only\n"
           "    conditions on exactly its columns.\n"
           "    `LockTimeout`: how many milliseconds a write or a commit waits for another\n"
           "    connection's write or commit of the file before it fails with a \"busy\"\n"
           "    error; the default is 5000.\n"
           "    `SoleProcess`: `True` is the program's word that no other process opens the\n"
           "    file: with `ExclusiveLock`, the file may then be written where its file\n"
           "    system refuses every lock that would keep other processes out; the default\n"
           "    is `False`.\n"
           "    `Autocommit`: `True` commits each statement when it ends; with `False` a\n"
           "    transaction stays open until `commit()` or `rollback()`; the default is\n"
           "    `True`.\n"
           "    `TimeKind`: the kind of time of the connection's time stamps, `Local` or\n"
           "    `UTC`; the default is `Local`.\n"
           "    `PoolId`: the pool of connections to take the connection from when pooling\n"
           "    is enabled (`connection_pool.enabled`); the default is 0.\n"
           "    `DisablePooling`: `True` bypasses pooling for this connection; the default\n"
           "    is `False`.\n"
           "    The keys are also accepted as \"Read Only\", \"Exclusive Lock\", \"Character\n"
           "    Set\", \"Cache Size\", \"Cache Lifetime\", \"Partial Index\", \"Lock Timeout\",\n"
           "    \"Sole Process\", \"pool_id\" and \"disable_pooling\".\n"
           "\n"
           "REMARKS\n"
           "    A connection used in a `with` block commits at the end of the block (rolls\n"
           "    back when the block raises) and closes. Dropping the last reference to a\n"
           "    connection closes it and its cursors.\n"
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
  /* 11 */ {"Creates a new cursor of the connection.\n"
            "\n"
            "SYNTAX\n"
            "    cursor([name])\n"
            "\n"
            "ARGUMENTS\n"
            "    `name` is an optional name of the cursor; a named cursor executes one\n"
            "    statement only.\n"
            "\n"
            "REMARKS\n"
            "    The cursors of a connection are independent: each has its own results,\n"
            "    `rowcount` and `lastrowid`. Closing the connection closes its cursors.\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns a `cursor` object.", nullptr},
  /* 12 */ {"Commits the current transaction.\n"
            "\n"
            "SYNTAX\n"
            "    commit()\n"
            "\n"
            "REMARKS\n"
            "    With `autocommit` on, every statement is committed when it ends and\n"
            "    `commit()` has nothing to do. Changes reach the database file when they\n"
            "    are committed. Called from code that a statement or fetch of the\n"
            "    connection runs (an `executemany` rows iterator, a value's conversion),\n"
            "    it raises `ProgrammingError` and commits nothing.", nullptr},
  /* 13 */ {"Rolls the current transaction back.\n\nSYNTAX\n    rollback()\n\nREMARKS\n"
            "    Closing a connection without committing first rolls back as well. Called\n"
            "    from code that a statement or fetch of the connection runs, it raises\n"
            "    `ProgrammingError` and rolls nothing back.", nullptr},
  /* 14 */ {"The identity of the connection's core connection, an int; the same number\n"
            "for the same core connection, also when a pool hands it out again. `None`\n"
            "when the connection is closed.", nullptr},
  /* 15 */ {"Whether the connection was taken from a pool of connections, `True` or\n"
            "`False`; `None` when the connection is closed.", nullptr},
  /* 16 */ {"The pool id the connection was opened with (the `PoolId` connection\n"
            "parameter), an int; `None` when the connection is closed.", nullptr},
  /* 17 */ {"The read-only connection string of the form parameter=value;parameter=value,\n"
            "as the connection was made with it (named arguments of `connect` follow the\n"
            "string).", nullptr},
  /* 18 */ {"Whether each statement is committed when it ends, `True` or `False`.\n"
            "\n"
            "REMARKS\n"
            "    The `Autocommit` connection parameter gives the first value (`True` unless\n"
            "    it says otherwise). With `False` the first statement that changes data opens\n"
            "    a transaction that stays open until `commit()`, `rollback()` or closing;\n"
            "    setting `True` commits an open transaction. Only `True` and `False` are\n"
            "    accepted.", nullptr},
  /* 19 */ {"Adds rules that fetch columns as another Python type.\n\nSYNTAX\n"
            "    addtypecast(column, type)\n    addtypecast({column: type, ...})\n\nARGUMENTS\n"
            "    `column` is a type code (the `type_code` of a description item), a column name,\n"
            "    a description item, a type family such as `STRING`, or a tuple or list of\n"
            "    those; `type` is a Python type, or an int n (at least 1) for text of at most\n"
            "    n characters.\n\n"
            "REMARKS\n    A rule of the connection affects all cursors of the connection; the cursor\n"
            "    has a method of its own for rules of one cursor.", nullptr},
  /* 20 */ {"Removes the type-cast rules of the connection.\n\nSYNTAX\n    cleartypecast()\n\n"
            "REMARKS\n    Rules of single cursors are not removed.", nullptr},
  /* 21 */ {Placeholder, "`messages` connection member"},
  /* 22 */ {Placeholder, "`errorhandler` connection member"},
  /* 23 */ {"A cursor of a connection: executes statements and fetches their rows.\n"
            "\n"
            "SYNTAX\n"
            "    connection.cursor([name])\n"
            "\n"
            "REMARKS\n"
            "    A cursor is an iterator over the rows of its last statement. Its methods\n"
            "    `execute`, `executemany`, `fetchone`, `fetchmany`, `fetchall`, `scroll` and\n"
            "    `close`, and its attributes `description`, `rowcount`, `lastrowid`,\n"
            "    `arraysize`, `rownumber` and `rowtype` follow the DB API 2.0. A cursor used\n"
            "    in a `with` block is closed at the end of the block.", nullptr},
  /* 24 */ {"The connection object the cursor was made on; `None` once the cursor is\n"
            "closed.", nullptr},
  /* 25 */ {"The columns of the last statement's result: a tuple with one `description`\n"
            "item per column, each a 7-item sequence (name, type_code, display_size,\n"
            "internal_size, precision, scale, null_ok). `None` before a statement that\n"
            "returns rows has run, and after a statement that returns none.\n"
            "\n"
            "REMARKS\n"
            "    A `type_code` compares equal to its family: `STRING`, `BINARY`, `NUMBER`\n"
            "    or `DATETIME`.", nullptr},
  /* 26 */ {"The number of rows of the last statement: the rows a query or a RETURNING\n"
            "clause returned, or the rows an INSERT, UPDATE or DELETE changed (summed over\n"
            "the rows of `executemany`). -1 before any statement, after a statement that\n"
            "failed and on a closed cursor.", nullptr},
  /* 27 */ {"The auto number that the cursor's last statement inserted, an int; `None`\n"
            "when that statement inserted no row with an auto number (an UPDATE, a DELETE,\n"
            "a query, or a table without one), before any statement, after one that\n"
            "failed and on a closed cursor. Each cursor answers for its own statements.", nullptr},
  /* 28 */ {"The number of rows `fetchmany` fetches when it is called without a size; 1\n"
            "when the cursor is made.", nullptr},
  /* 29 */ {"The 0-based index of the next row to fetch in the current result; `None`\n"
            "before any statement and on a closed cursor.", nullptr},
  /* 30 */ {"The type of the rows the cursor fetches: `tuple` (the default), `list` or\n"
            "`dict` (column names as keys). It may be set to one of these types or to\n"
            "their names as text; rows fetched afterwards take the new type.", nullptr},
  /* 31 */ {"Closes the cursor and frees its results.\n"
            "\n"
            "SYNTAX\n"
            "    close()\n"
            "\n"
            "REMARKS\n"
            "    Every later operation on the cursor raises `InterfaceError`. A cursor that\n"
            "    the program no longer refers to is closed and freed by itself.", nullptr},
  /* 32 */ {"Prepares and executes a statement.\n"
            "\n"
            "SYNTAX\n"
            "    execute(operation)\n"
            "    execute(operation, parameters)\n"
            "    execute(operation, value, value, ...)\n"
            "\n"
            "ARGUMENTS\n"
            "    `operation` is the SQL text, in the SQLite dialect, over the tables and\n"
            "    queries of the Access file. Parameters are written :name.\n"
            "    `parameters` are the values of the parameters: a dict (or any mapping) binds\n"
            "    by name (names compare without regard to case), a tuple (or any other\n"
            "    sequence) by position; a single value binds to a statement of one\n"
            "    parameter, and further arguments bind by position.\n"
            "\n"
            "REMARKS\n"
            "    A value binds by its Python type: `None`, `int`, `float`, `str`, `bytes` (and\n"
            "    other bytes-like objects), `binary`, `bool`, `datetime.date`,\n"
            "    `datetime.time` and `datetime.datetime`; numbers of other types\n"
            "    (`decimal.Decimal`, numpy numbers, objects with `__index__`) bind as the\n"
            "    numbers they are. A value that cannot be bound raises `OperationalError`\n"
            "    naming the parameter. A statement that returns rows reads its whole result\n"
            "    at once. A statement that writes and returns rows (INSERT, UPDATE or\n"
            "    DELETE ... RETURNING) is all or nothing: when it fails, or a returned value\n"
            "    cannot be read, its writes are undone. Ctrl-C ends a running statement\n"
            "    with `KeyboardInterrupt`.\n"
            "    CREATE, ALTER and DROP statements are refused.\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns the cursor itself, so that rows can be fetched from the result of\n"
            "    `execute` directly.", nullptr},
  /* 33 */ {"Executes a statement once for each row of parameters.\n"
            "\n"
            "SYNTAX\n"
            "    executemany(operation, rows)\n"
            "\n"
            "ARGUMENTS\n"
            "    `operation` is the SQL text, as for `execute`.\n"
            "    `rows` is any iterable of parameter rows (a list, a tuple, a generator, a\n"
            "    deque, a numpy array, the rows of a pandas data frame ...); each row is a\n"
            "    mapping that binds by name or a sequence that binds by position.\n"
            "\n"
            "REMARKS\n"
            "    Each value binds by its own type, as in `execute`. An INSERT, UPDATE or\n"
            "    DELETE runs as one statement: when a row fails, no row is kept. `rowcount`\n"
            "    is the number of rows changed in all. Rows that are neither sequences nor\n"
            "    mappings raise `ProgrammingError`. The rows are read, bound and run a few\n"
            "    thousand at a time; an error names the index of the row that failed.\n"
            "    A statement that also returns rows (INSERT, UPDATE or DELETE ...\n"
            "    RETURNING) keeps the rows of every execution, in order, for the fetch\n"
            "    methods; `rowcount` is their number. A query is refused.\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns the cursor itself.", nullptr},
  /* 34 */ {"Calls a stored procedure.\n"
            "\n"
            "SYNTAX\n"
            "    callproc(procname[, parameters])\n"
            "\n"
            "ARGUMENTS\n"
            "    `procname` is the name of the procedure; `parameters` are its values, as\n"
            "    for `execute`.\n"
            "\n"
            "REMARKS\n"
            "    The SQLite engine has no stored procedures: the call raises\n"
            "    `NotSupportedError`. Stored queries of the Access file are views: select\n"
            "    from them with `execute`.\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns a tuple of the parameter values, or `None`.", nullptr},
  /* 35 */ {"Fetches the next row of the result.\n"
            "\n"
            "SYNTAX\n"
            "    fetchone()\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns the row (a tuple, list or dict as `rowtype` says), or `None` when\n"
            "    no row is left.", nullptr},
  /* 36 */ {"Fetches the next rows of the result.\n"
            "\n"
            "SYNTAX\n"
            "    fetchmany([size])\n"
            "\n"
            "ARGUMENTS\n"
            "    `size` is the number of rows to fetch, also as a keyword (`size=10`);\n"
            "    without it (or with 0), `arraysize` rows are fetched.\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns a list of up to `size` rows, an empty list when no row is left.", nullptr},
  /* 37 */ {"Fetches all remaining rows of the result.\n"
            "\n"
            "SYNTAX\n"
            "    fetchall()\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns a list of the rows, an empty list when no row is left.", nullptr},
  /* 38 */ {Placeholder, "`nextset` cursor method"},
  /* 39 */ {"Declares the types of the parameters of the next statements.\n"
            "\n"
            "SYNTAX\n"
            "    setinputsizes()\n"
            "    setinputsizes(sizes)\n"
            "    setinputsizes(size, size, ...)\n"
            "\n"
            "ARGUMENTS\n"
            "    `sizes` is a sequence (a tuple, a list ...) with one entry per parameter, or\n"
            "    the entries are given as separate arguments: a Python type (such as `str`\n"
            "    or `datetime.date`) converts the parameter's values to that type, an int\n"
            "    declares text of that length, `None` declares nothing. The entries are\n"
            "    taken as they are at the call. Without arguments the declarations are\n"
            "    removed.\n"
            "\n"
            "REMARKS\n"
            "    The number of entries must equal the number of parameters of the statements\n"
            "    executed afterwards.", nullptr},
  /* 40 */ {"Sets the buffer size of a large column; accepted and ignored, since results\n"
            "are read whole.\n"
            "\n"
            "SYNTAX\n"
            "    setoutputsize(size[, column])", nullptr},
  /* 41 */ {"Moves the position in the result.\n"
            "\n"
            "SYNTAX\n"
            "    scroll(value[, mode])\n"
            "\n"
            "ARGUMENTS\n"
            "    `value` is the number of rows to move (`mode` \"relative\", the default) or\n"
            "    the index of the row to move to (`mode` \"absolute\").\n"
            "\n"
            "REMARKS\n"
            "    A position outside the result raises `IndexError`, the position staying as\n"
            "    it was.\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns the cursor itself.", nullptr},
  /* 42 */ {"Adds rules that fetch columns of this cursor as another Python type.\n"
            "\n"
            "SYNTAX\n"
            "    addtypecast(column, type)\n"
            "    addtypecast({column: type, ...})\n"
            "\n"
            "ARGUMENTS\n"
            "    `column` is a type code (the `type_code` of a description item), a column\n"
            "    name, a description item, a type family such as `STRING`, or a tuple or\n"
            "    list of those; `type` is a Python type, or an int n (at least 1) for text\n"
            "    of at most n characters.\n"
            "\n"
            "REMARKS\n"
            "    The rules apply to the statements executed afterwards; the connection's\n"
            "    `addtypecast` adds rules for all of its cursors.", nullptr},
  /* 43 */ {"Removes the type-cast rules of the cursor.\n"
            "\n"
            "SYNTAX\n"
            "    cleartypecast()\n"
            "\n"
            "REMARKS\n"
            "    Rules of the connection are not removed.", nullptr},
  /* 44 */ {Placeholder, "`messages` cursor member"},
  /* 45 */ {Placeholder, "`errorhandler` cursor member"},
  /* 46 */ {"Fetches the next row of the result.\n"
            "\n"
            "SYNTAX\n"
            "    next()\n"
            "\n"
            "RETURN VALUE\n"
            "    Returns the next row; raises `StopIteration` when no row is left.", nullptr},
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
  /* 80 */ {"The settings of one pool of connections, as `connection_pool[id]` gives them:\n"
            "`id`, `min_size`, `max_size`, `lifetime` and `validate`. A connection uses\n"
            "the pool of its `PoolId` connection parameter while pooling is enabled.", nullptr},
  /* 81 */ {"Whether connections are pooled, `True` or `False` (the default): closing a\n"
            "pooled connection keeps its core connection open, and the next connection\n"
            "with an equal connection string and pool id takes it again.", nullptr},
  /* 82 */ {"The id of the pool, an int (the `PoolId` of the connections that use it).", nullptr},
  /* 83 */ {"The number of connections the pool keeps open at least, an int; 0 by\n"
            "default.", nullptr},
  /* 84 */ {"The number of connections the pool holds at most, an int; 100 by default.", nullptr},
  /* 85 */ {"The time in milliseconds a pooled connection is kept after it was opened, an\n"
            "int; 0 (the default) keeps it without limit.", nullptr},
  /* 86 */ {"Whether the pool checks its idle connections in the background and drops\n"
            "those that fail, `True` or `False` (the default).", nullptr},
  /* 87 */ {"Rolls back, on your word, the journal of a commit that a crash cut short and\n"
            "that the module keeps because the file does not fit it.\n"
            "\n"
            "SYNTAX\n"
            "    roll_back_journal(database)\n"
            "    roll_back_journal(database, journal=path)\n"
            "\n"
            "ARGUMENTS\n"
            "    `database` is the path of the database file (a `str`, `bytes` or path\n"
            "    object). `journal` names the journal by its own path: one written for\n"
            "    this file, the one beside it, or the one the file's mark names (the\n"
            "    original's, for a copy made while its commit was unfinished). By default\n"
            "    it is the file's own: beside the file (the file's name plus \"-journal\"),\n"
            "    or the one a commit cut short through another name of the file left;\n"
            "    a journal written for another file is taken only when named.\n"
            "\n"
            "RETURN VALUE\n"
            "    A text saying what was done: how many pages were put back from which\n"
            "    journal, and the length the file was cut to.\n"
            "\n"
            "REMARKS\n"
            "    A connection that may write the file rolls back a journal that fits the\n"
            "    file by itself. One that does not fit (the file was put back from a copy,\n"
            "    or written by another program, after the crash) is kept, and the file is\n"
            "    not written while it is there; the errors and warnings that name it say\n"
            "    so. When nothing else wrote the file since the crash, this function puts\n"
            "    back the pages the journal kept, cuts the file to its length before the\n"
            "    commit and removes the journal. The journal itself must be whole, of\n"
            "    pages of the file's size, and the file's length one its commit could\n"
            "    leave (else the journal is not this file's); else `OperationalError` is\n"
            "    raised and nothing is written. Copy the file and\n"
            "    the journal first. It waits for the file's locks as a writer does.", nullptr},
  /* 88 */ {"Description is not available yet.", nullptr},
  /* 89 */ {"Description is not available yet.", nullptr},
  /* 90 */ {"Description is not available yet.", nullptr},
  /* 91 */ {"Description is not available yet.", nullptr},
  /* 92 */ {"Description is not available yet.", nullptr},
  /* 93 */ {"Description is not available yet.", nullptr},
};
// clang-format on

// The signatures of the functions and methods, by text index. "$module" and
// "$self" stand for the object the call is bound to; "/" ends the parameters
// that are given by position only.
struct TDocSignature {
  // The position in Docs of the text this signature belongs to. A value outside 0 to
  // PythonDocCount - 1 is never matched, because PythonDoc only asks for indexes in that range. If
  // two entries shared an index, only the first in array order would be used, since the search
  // stops at the first match.
  int32_t Index;
  // The signature text up to and including its closing parenthesis. WithSignature adds the
  // "\n--\n\n" separator, which must not be written here. The name at its start should be the name
  // Python sees for the function or method. Python reads the signature only when the docstring
  // begins with that name and an opening parenthesis.
  const char* Signature;
};

// Kept in no particular order (index 87 sits among the module functions 1 to 8), because
// WithSignature scans the whole table for each text. Only callables appear here. Class, attribute,
// exception and placeholder texts, such as 9, 14 to 18, 23 to 30 and 38, have no entry, so their
// docstrings stay plain text. The connection's and the cursor's close() have separate entries (10
// and 31) with equal signatures, because each belongs to its own text index.
constexpr TDocSignature Signatures[] = {
  {1, "connect($module, connection_string='', /, **parameters)"},
  {2, "Date($module, year, month, day, /)"},
  {3, "Time($module, hour, minute, second, tzinfo=None, /)"},
  {4, "Timestamp($module, year, month, day, hour=0, minute=0, second=0, tzinfo=None, /)"},
  {5, "DateFromTicks($module, ticks, /)"},
  {6, "TimeFromTicks($module, ticks, /)"},
  {7, "TimestampFromTicks($module, ticks, /)"},
  {8, "Binary($module, value, /)"},
  {87, "roll_back_journal($module, /, database, journal=None)"},
  {10, "close($self, /)"},
  {11, "cursor($self, /, name=None)"},
  {12, "commit($self, /)"},
  {13, "rollback($self, /)"},
  {19, "addtypecast($self, column, type=None, /)"},
  {20, "cleartypecast($self, /)"},
  {31, "close($self, /)"},
  {32, "execute($self, operation, parameters=None, /, *values)"},
  {33, "executemany($self, operation, rows, /)"},
  {34, "callproc($self, procname, parameters=None, /)"},
  {35, "fetchone($self, /)"},
  {36, "fetchmany($self, /, size=0)"},
  {37, "fetchall($self, /)"},
  {39, "setinputsizes($self, /, *sizes)"},
  {40, "setoutputsize($self, size, column=None, /)"},
  {41, "scroll($self, /, value, mode='relative')"},
  {42, "addtypecast($self, column, type=None, /)"},
  {43, "cleartypecast($self, /)"},
  {46, "next($self, /)"},
  {61, "binary(value)"},
};

// Puts the signature of text Index in front of Text, in the form "signature\n--\n\n" + Text.
// Python takes this form apart into __text_signature__ and the docstring proper. For example,
// index 35 gives "fetchone($self, /)\n--\n\nFetches the next row of the result.\n...". The search
// is linear over the Signatures table. It runs once per text, only while PythonDoc builds its
// table on the first call, so its cost is paid a single time.
std::string WithSignature(int32_t Index, std::string Text) {
  // Stops at the first entry with this index, so a later duplicate would be ignored. The signature
  // is copied into a new std::string before the concatenation. The result is therefore independent
  // of the table's literals.
  for (const TDocSignature& S : Signatures)
    if (S.Index == Index) return std::string(S.Signature) + "\n--\n\n" + Text;
  // No signature for this index: the text is returned unchanged (moved out, as a by-value
  // parameter). Python then has no __text_signature__ for the object and shows the whole
  // docstring. This is the case for class and attribute texts such as 9 (the connection class) or
  // 62 (the bytes of a binary).
  return Text;
}

}  // namespace

// The documentation text of object Index, built once and then handed out for the rest of the
// process. The returned pointer refers into a function-local static array, so callers must not
// free it. It stays valid until static destruction at exit. An index outside 0 to PythonDocCount -
// 1 gives a string literal instead. The result is never null.
const char* PythonDoc(int32_t Index) noexcept {
  // Built by an immediately invoked lambda on the first call. C++ runs the initialization of a
  // function-local static only once, even when several threads call at once: the others wait for
  // it to finish. The strings are never changed afterwards, so their c_str() pointers never move.
  // Because the function is noexcept, an allocation failure while building ends the program
  // through std::terminate rather than propagating.
  static const std::array<std::string, PythonDocCount> Texts = [] {
    std::array<std::string, PythonDocCount> T;
    // Covers every index, so each entry passes through WithSignature, whether its text is real or
    // generated. A placeholder's generated text can thus also carry a signature, if the Signatures
    // table ever lists its index.
    for (int32_t I = 0; I < PythonDocCount; ++I) {
      // Docs is constexpr, so this reference reads the compile-time table. Nothing is copied until
      // the std::string is made from Text or from the placeholder parts.
      const TDocEntry& E = Docs[I];
      // A real Text is copied as it stands. A placeholder's text is assembled from its Object
      // label. For index 44, for example, this gives "Description of the `messages` cursor member
      // is not available yet.". Entries 88 to 93 hold the literal "Description is not available
      // yet." as real text, not as placeholders, so they keep that wording without an object name.
      T[I] = WithSignature(I, E.Text ? std::string(E.Text)
                                     : std::string("Description of the ") + E.Object +
                                           " is not available yet.");
    }
    // The finished array becomes the static's value (returned by name, so it is moved or
    // constructed in place). From here on the array is read only, through the const reference
    // Texts.
    return T;
  }();
  // The range check comes before the conversion to size_t. A negative Index converted first would
  // become a huge unsigned value and read far outside the array. A string literal has static
  // storage, so this result is as long-lived as the built texts.
  if (Index < 0 || Index >= PythonDocCount) return "";
  // The pointer points into the static array. It is the same pointer on every call with the same
  // Index, so holding it without copying the text is enough.
  return Texts[size_t(Index)].c_str();
}

}  // namespace ax
