# Each line read, behind the wall-clock time it arrived, to the microsecond.
use Time::HiRes qw(time);
$| = 1;
while (<STDIN>) { printf "%.6f %s", time, $_; }
