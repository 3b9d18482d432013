// A colour as red, green, blue and alpha components from 0 to 1.
#pragma once

namespace logging {

// Keeps four doubles exactly as given, neither clamped nor checked, so staying between 0 and 1 is
// up to the caller. They change after construction only when a whole colour is assigned.
class TLColor {
  public:
    constexpr TLColor(double red, double green, double blue, double alpha = 1)
        : red_(red), green_(green), blue_(blue), alpha_(alpha) {}

    // Same as the constructor except that alpha has no default; the numbers are not converted.
    static constexpr TLColor colorWithCalibratedRed(double red, double green, double blue,
                                                    double alpha) {
        return TLColor(red, green, blue, alpha);
    }

    // Skips every null pointer.
    void getRed(double* red, double* green, double* blue, double* alpha) const {
        if (red) *red = red_;
        if (green) *green = green_;
        if (blue) *blue = blue_;
        if (alpha) *alpha = alpha_;
    }

    constexpr double red() const { return red_; }
    constexpr double green() const { return green_; }
    constexpr double blue() const { return blue_; }
    constexpr double alpha() const { return alpha_; }

  private:
    double red_;
    double green_;
    double blue_;
    double alpha_;
};

}  // namespace logging
