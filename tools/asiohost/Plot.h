#pragma once

// Charts drawn by gnuplot: asiohost writes the data and the script, gnuplot the PNG.

#include <string>
#include <vector>

struct PlotPoint {
    double x;
    double y;
};

struct PlotSeries {
    std::string title;
    std::vector<PlotPoint> points;
};

// A vertical line at x, named in the legend.
struct PlotMarker {
    std::string title;
    double x;
};

struct PlotRequest {
    std::string file; // the PNG to write, as the user named it
    std::string title;
    std::string xLabel;
    std::string yLabel;
    std::vector<PlotSeries> series;
    std::vector<PlotMarker> markers;
};

// The gnuplot script for request, with the data inline; the PNG goes to pngPath as
// gnuplot itself names files.
std::string PlotScript(const PlotRequest& request, const std::string& pngPath);

// Whether a PNG can go to file: its folder exists and it is not a folder itself.
// false with a one-line reason in *error, so that a command can refuse before it
// measures anything.
bool PlotFileUsable(const std::string& file, std::string* error);

// Runs gnuplot on the script: program when given, else gnuplot.exe on the PATH, else
// (under Wine) the system's own gnuplot. false with a one-line reason in *error.
bool DrawPlot(const PlotRequest& request, const std::string& program, std::string* error);
