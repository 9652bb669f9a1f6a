# The filter of serial-forwarder-office-journal: reads journalctl's JSON of the boards' files,
# an entry a line, and prints each entry but the repeats, labelled with its board, as a line
# of text or as JSON (output), behind its time and a tab when sorted is 1. map holds "ID=BOARD" pairs: each file's sequence number ID and
# the board whose file it is.
BEGIN {
    n = split(map, pairs, " ")
    for (i = 1; i <= n; i++) {
        split(pairs[i], pair, "=")
        board_of[pair[1]] = pair[2]
    }
}
# The string value of field name in this entry, its escapes kept; "" when it has none.
function field(name) {
    if (!match($0, "\"" name "\":\"([^\"\\\\]|\\\\.)*\""))
        return ""
    return substr($0, RSTART + length(name) + 4, RLENGTH - length(name) - 5)
}
function unescape(s) {
    gsub(/\\"/, "\"", s)
    gsub(/\\\//, "/", s)
    gsub(/\\\\/, "\\", s)
    return s
}
{
    cursor = field("__CURSOR")
    if (!match(cursor, /^s=[0-9a-f]+/))
        next
    id = substr(cursor, 3, RLENGTH - 2)
    board = (id in board_of) ? board_of[id] : "?"
    # The cursor without the file and the sequence number that the office gave the entry:
    # the boot of the board, the two times of the entry and the hash of all its fields.
    key = cursor
    sub(/^s=[0-9a-f]+;i=[0-9a-f]+;/, "", key)
    if (last[board] == key)
        next
    last[board] = key
    usec = field("__REALTIME_TIMESTAMP")
    # Each line behind its time and a tab, for sort to merge the boards in time.
    prefix = sorted ? usec "\t" : ""
    if (output == "json") {
        sub(/^\{/, "{\"OFFICE_BOARD\":\"" board "\",")
        printf "%s", prefix $0 "\n"
        next
    }
    seconds = substr(usec, 1, length(usec) - 6)
    message = field("MESSAGE")
    if (message == "" && match($0, /"MESSAGE":\[[^]]*\]/))
        message = substr($0, RSTART + 10, RLENGTH - 10)
    pid = field("_PID")
    printf "%s", prefix sprintf("%s.%s%s %s %s%s: %s\n", strftime("%Y-%m-%dT%H:%M:%S", seconds),
        substr(usec, length(usec) - 5), strftime("%z", seconds), board,
        unescape(field("SYSLOG_IDENTIFIER")), pid == "" ? "" : "[" pid "]", unescape(message))
}
