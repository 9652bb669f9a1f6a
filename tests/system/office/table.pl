# The findings of office-test.sh from what it collected in WORK: for each scenario and board,
# the board's own entries against what the office reads of them, the delays of their arrival,
# and the intruders' answers, what they stored and the office's word on each. Prints one
# table, a FAIL line for each check that failed, and exits 1 when one did.
#
#   perl table.pl WORK BOARD...
use strict;
use warnings;
use JSON::PP;

my ($work, @boards) = @ARGV;
my $json = JSON::PP->new;
my @rows;
my $failures = 0;
sub bad { print "office-test: FAIL: $_[0]\n"; $failures++; }
sub lines {
    open(my $f, '<', $_[0]) or die "$_[0]: $!";
    my @l = <$f>;
    chomp @l;
    return @l;
}
sub text { my $v = shift; return ref $v ? join(',', @$v) : defined $v ? $v : ''; }
# What identifies an entry, and what a reader sees of it.
sub key {
    my $e = shift;
    return join(' ', map { text($e->{$_}) } qw(_BOOT_ID __MONOTONIC_TIMESTAMP __REALTIME_TIMESTAMP PRIORITY MESSAGE));
}
sub entries { return map { $json->decode($_) } grep { /^\{/ } lines($_[0]); }
sub seconds { return $_[0]->{__REALTIME_TIMESTAMP} / 1e6; }
sub first_difference {
    my ($want, $got) = @_;
    for my $i (0 .. ($#$want > $#$got ? $#$want : $#$got)) {
        my ($w, $g) = ($want->[$i] // '(none)', $got->[$i] // '(none)');
        return "entry $i: the board has '$w', the office reads '$g'" if $w ne $g;
    }
    return '';
}

# The scenarios' windows: each from its start until it was over, and the boards the office
# had not caught up with by its deadline.
my @scenarios;
for (lines("$work/scenarios")) {
    if (/^start (\S+) (.+)$/) {
        push @scenarios, [$1, $2, undef, {}];
    } elsif (/^over (\S+)(.*)$/ && @scenarios) {
        $scenarios[-1][2] = $1;
        $scenarios[-1][3] = { map { $_ => 1 } split(' ', $2) };
    }
}
my %arrivals;
for (lines("$work/arrivals")) {
    my ($stamp, $line) = split(/ /, $_, 2);
    next unless defined $line && $line =~ /^\{/;
    my $e = $json->decode($line);
    push @{$arrivals{$e->{OFFICE_BOARD}}}, [seconds($e), $stamp - seconds($e)];
}

my (%board, %office, %raw);
for my $host (@boards) {
    $board{$host} = [entries("$work/$host.entries")];
    $office{$host} = [entries("$work/$host.office")];
    $raw{$host} = [entries("$work/$host.raw")];
}
# The events and diagnostics (info and above) of list $1 in the window from $2 to $3.
sub window {
    my ($list, $from, $to) = @_;
    return map { key($_) } grep { $_->{PRIORITY} <= 6 && seconds($_) >= $from && seconds($_) < $to } @$list;
}
sub median_worst {
    my @d = sort { $a <=> $b } @_;
    return ('-', '-') unless @d;
    return (sprintf('%.3f s', $d[int($#d / 2)]), sprintf('%.3f s', $d[-1]));
}

bad('the scenarios did not all end') if grep { !defined $_->[2] } @scenarios;
for my $scenario (grep { defined $_->[2] } @scenarios) {
    my ($from, $name, $to, $late) = @$scenario;
    for my $host (@boards) {
        my @want = window($board{$host}, $from, $to);
        my @got = window($office{$host}, $from, $to);
        my @twice = window($raw{$host}, $from, $to);
        my @delays = map { $_->[1] } grep { $_->[0] >= $from && $_->[0] < $to } @{$arrivals{$host} || []};
        my ($median, $worst) = median_worst(@delays);
        my $verdict = 'ok';
        my $difference = first_difference(\@want, \@got);
        if ($difference ne '') {
            bad("$name, $host: what the office reads is not the board's journal: $difference");
            $verdict = 'FAIL';
        }
        bad("$name, $host: no event at all") unless @want;
        # An uploader that gave up leaves the office behind until something starts it again.
        if ($late->{$host}) {
            bad("$name, $host: the office had not caught up with the board by the scenario's deadline");
            $verdict = 'FAIL';
        }
        # The office's bound: every event within a second of its entry on the board, while
        # nothing but a flood is in the way.
        if ($name eq 'quiet' || $name eq 'flood') {
            my ($most) = sort { $b <=> $a } @delays;
            if (!defined $most || $most >= 1.0) {
                bad("$name, $host: an event reached the office $worst after its entry on the board");
                $verdict = 'FAIL';
            }
        }
        push @rows, [$name, $host, scalar(@want), scalar(@got), @twice - @got, $median, $worst, $verdict];
    }
}
# Every entry of every priority, in the office's file and as the reader shows it. The file
# must hold each of the board's entries, and may hold more: the entries an uploader sent again
# when it started. The reader must show each entry, and none more often than the board has
# it; it shows one of two entries that the board's journald wrote alike, every field and both
# times, one right after the other, which it cannot tell from a repeat.
for my $host (@boards) {
    my (%on_board, %read, %stored);
    $on_board{key($_)}++ for @{$board{$host}};
    $read{key($_)}++ for @{$office{$host}};
    $stored{key($_)}++ for @{$raw{$host}};
    my ($lost, $doubled, $missing, $alike) = (0, 0, 0, 0);
    my $example = '';
    for my $k (sort keys %on_board) {
        my $n = $on_board{$k};
        if (($stored{$k} // 0) < $n) {
            $missing++;
            $example ||= "the office's file lacks '$k'";
        }
        if (!$read{$k}) {
            $lost++;
            $example ||= "the reader shows no '$k'";
        } elsif ($read{$k} < $n) {
            $alike += $n - $read{$k};
        }
    }
    for my $k (sort keys %read) {
        next if $read{$k} <= ($on_board{$k} // 0);
        $doubled++;
        $example ||= "the reader shows '$k' $read{$k} times, the board has it " . ($on_board{$k} // 0);
    }
    bad("all entries, $host: $example") if $example ne '';
    push @rows, ['all entries', $host, scalar(@{$board{$host}}), scalar(@{$office{$host}}),
        @{$raw{$host}} - @{$board{$host}}, '-', '-',
        $example eq '' ? ($alike ? "ok; $alike written alike shown once" : 'ok') : 'FAIL'];
}

# The intruders: each refused, nothing stored, and the office's journal says why, in the order
# they tried. stunnel numbers each connection; its lines carry the number.
my %reason = (
    "another CA's certificate for board1" => 'CERT: Pre-verification error: unable to get local issuer certificate',
    "board2's certificate on board1's port" => 'CERT: Subject checks failed',
    'no certificate' => 'SSL_accept: error:0A0000C7:SSL routines::peer did not return a certificate',
    "board1's certificate before it was replaced" => 'CERT: Certificate not found in local repository',
);
my (@connections, %said);
for (lines("$work/refusals")) {
    next unless /^\S+ \S+ LOG\d\[(\d+)\]: (.*)$/;
    my ($id, $text) = ($1, $2);
    push @connections, $id if $text =~ /^Service \[board1\] accepted connection from 10\.38\.0\.3:/;
    # The place in OpenSSL's source that an error names changes with its version, and a newer
    # stunnel names the peer behind it.
    $text =~ s/^SSL_accept: \S+:\d+: /SSL_accept: /;
    $text =~ s/: client [0-9.:]+$//;
    push @{$said{$id}}, $text;
}
my @stored = lines("$work/stored");
my @tries = lines("$work/intruders");
for my $n (0 .. $#tries) {
    my ($name, $answer) = split(/\|/, $tries[$n], 2);
    my @lines = @{$said{$connections[$n] // ''} || []};
    my ($refusal) = grep { $_ eq $reason{$name} } @lines;
    my ($who) = grep { /^Rejected by CERT at depth=0: / } @lines;
    my $stored = grep { $_ eq "intruder $name" } @stored;
    my $verdict = 'ok';
    if ($stored) {
        bad("intruder, $name: the office stored its entry");
        $verdict = 'FAIL';
    }
    if (!defined $refusal) {
        bad("intruder, $name: the office's journal does not say '$reason{$name}': " . join(' / ', @lines));
        $verdict = 'FAIL';
    }
    push @rows, ["intruder: $name", "board1's port", '-', "stored $stored", '-', '-', '-',
        $verdict eq 'ok' ? "refused: $refusal" . ($who ? "; $who" : '') : "FAIL: curl $answer"];
}
bad('there were ' . scalar(@tries) . ' intruders, not 4') unless @tries == 4;

# The office listens on the boards' ports alone.
my @ports = map { lines("$work/$_.port") } @boards;
my @listening = sort map { (split)[4] } lines("$work/listening");
my @expected = sort map { "0.0.0.0:$_" } @ports;
my $listening = join(' ', @listening);
if ($listening ne join(' ', @expected)) {
    bad("the office listens on $listening, not on the boards' ports alone (" . join(' ', @expected) . ')');
}
push @rows, ['listening at the office', 'office', '-', '-', '-', '-', '-', $listening];

# Every unit of every host started, the uploaders among them.
for my $host ('office', @boards) {
    my @failed = map { (split)[0] } lines("$work/$host.failed");
    bad("$host: units failed: @failed") if @failed;
    push @rows, ['failed units', $host, '-', '-', '-', '-', '-', @failed ? "FAIL: @failed" : 'none'];
}

my @head = ('row', 'board', 'at the board', 'read at the office', 'sent twice', 'delay median', 'worst', 'verdict');
my @width = map { length } @head;
for my $r (@rows) { $width[$_] = length($r->[$_]) > $width[$_] ? length($r->[$_]) : $width[$_] for 0 .. 6; }
my $format = join('  ', map { "%-${_}s" } @width[0 .. 6]) . "  %s\n";
printf $format, @head;
printf $format, @$_ for @rows;
exit($failures ? 1 : 0);
