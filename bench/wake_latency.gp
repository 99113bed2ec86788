# Draws the wake-latency distributions of driver and bare from one data file that
# stream_bench --plot-data writes, on the file's own bins: each bin split in two, the
# driver in its left half and the bare limit in its right, so that neither hides the
# other. Both axes are logarithmic: the tail, a hundred times the median and a single
# switch high, shows beside the body. scripts/bench --plot runs it with:
#   data, output       the data file and the PNG to write
#   heading            the chart's title
#   driver_label, bare_label
#   driver_median, driver_p99, bare_median, bare_p99   (us; dashed and dotted lines)
#   ymin               the bottom of the y axis (%), below one switch's share
set encoding utf8
set terminal pngcairo size 1280,720 font "DejaVu Sans,12" noenhanced
set output output

driver_colour = "#d95f02"
bare_colour = "#1b9e77"

set title heading . "\n(dashed: median, dotted: 99th percentile)"
set xlabel "wake latency, device signal to host callback (µs)"
set ylabel "share of that side's buffer switches (%)"
set logscale x 10
set logscale y 10
# Tic labels at 1, 2, 3, 4, 5 and 7 in every decade where the chart spans little more
# than a decade, as most do, too little for a median to be read off the decades alone;
# fewer where a far tail stretches it.
stats data using 1 nooutput name "low"
stats data using 2 nooutput name "high"
span = log10(high_max / low_min)
digits = span <= 1.5 ? "1 2 3 4 5 7" : (span <= 3 ? "1 2 5" : "1")
set xtics ()
do for [decade = 0:6] {
    do for [digit in digits] {
        value = int(digit) * 10**decade
        set xtics add (sprintf("%d", value) value)
    }
}
set mxtics 10
set format y "%g"
# No share exceeds 100 %; the decade below it leaves room above the tallest bin.
set yrange [ymin:100]
set autoscale xfixmin
set autoscale xfixmax
set offsets graph 0.02, graph 0.02, 0, 0
set grid xtics ytics mxtics lc rgb "#dddddd"
# Below the chart, where it hides no bin.
set key below box height 1
set style fill solid 0.85 border -1

# A side without samples has its figures at 0, which a log axis cannot place.
if (driver_median > 0) {
    set arrow 1 from driver_median, graph 0 to driver_median, graph 1 nohead front dt 2 lw 2 lc rgb driver_colour
    set arrow 2 from driver_p99, graph 0 to driver_p99, graph 1 nohead front dt 3 lw 2 lc rgb driver_colour
}
if (bare_median > 0) {
    set arrow 3 from bare_median, graph 0 to bare_median, graph 1 nohead front dt 2 lw 2 lc rgb bare_colour
    set arrow 4 from bare_p99, graph 0 to bare_p99, graph 1 nohead front dt 3 lw 2 lc rgb bare_colour
}

# Columns: from_us to_us driver_percent bare_percent driver_count bare_count.
# The middle of a bin on the log scale is the geometric mean of its edges; an empty
# bin draws nothing.
middle(from, to) = sqrt(from * to)
plot data using (middle($1, middle($1, $2))):($3 > 0 ? $3 : NaN):1:(middle($1, $2)):(ymin):3 \
         with boxxyerror lc rgb driver_colour title driver_label, \
     data using (middle(middle($1, $2), $2)):($4 > 0 ? $4 : NaN):(middle($1, $2)):2:(ymin):4 \
         with boxxyerror lc rgb bare_colour title bare_label
