// Small header-only math types of the engine: 3-vectors, 3x3 matrices (row-major), quaternions
// and poses. Plain value types; no allocation, no SIMD.
#ifndef KYR_MATH_H
#define KYR_MATH_H

#include <cmath>

namespace KYR
{
// Plain triple used for both points and directions. The operators work component by component and
// check nothing, so range and zero tests are left to the caller.
template <typename T> struct Vector3
{
    T x, y, z;

    Vector3() : x(0), y(0), z(0) {}
    Vector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    Vector3 operator+(const Vector3& b) const { return Vector3(x + b.x, y + b.y, z + b.z); }
    Vector3 operator-(const Vector3& b) const { return Vector3(x - b.x, y - b.y, z - b.z); }
    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    Vector3 operator*(T s) const { return Vector3(x * s, y * s, z * s); }
    // A zero s is not caught: with floating-point T the components become infinities or NaNs.
    Vector3 operator/(T s) const { return Vector3(x / s, y / s, z / s); }
    Vector3& operator+=(const Vector3& b) { x += b.x; y += b.y; z += b.z; return *this; }
    Vector3& operator-=(const Vector3& b) { x -= b.x; y -= b.y; z -= b.z; return *this; }
    Vector3& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    // Exact comparison without a tolerance: 0 equals -0, and a NaN component makes a vector
    // unequal even to itself.
    bool operator==(const Vector3& b) const { return x == b.x && y == b.y && z == b.z; }
    bool operator!=(const Vector3& b) const { return !(*this == b); }
    // There is no range check: 0 gives x, 1 gives y, and every other index, negative ones
    // included, gives z.
    T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    T dot(const Vector3& b) const { return x * b.x + y * b.y + z * b.z; }
    // Operand order sets the sign: (0, 1, 0) cross (0, 0, 1) is (1, 0, 0), and swapping the two
    // gives (-1, 0, 0).
    Vector3 cross(const Vector3& b) const
    {
        return Vector3(y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x);
    }
    T lengthSq() const { return x * x + y * y + z * z; }
    T length() const { return std::sqrt(lengthSq()); }
    // Unit vector in this direction; the zero vector stays zero.
    Vector3 normalized() const
    {
        const T len = length();
        // Testing len first avoids a division by zero. For (3, 0, 4), len is 5 and s is 0.2,
        // giving (0.6, 0, 0.8).
        const T s = len > T(0) ? T(1) / len : T(0);
        return *this * s;
    }
};

template <typename T> inline Vector3<T> operator*(T s, const Vector3<T>& v) { return v * s; }

// Row-major 3x3 matrix: M[row][column].
template <typename T> struct Matrix3
{
    T M[3][3];

    // A default matrix is the identity, not zero; identity() relies on this.
    Matrix3() { setIdentity(); }
    Matrix3(T m00, T m01, T m02, T m10, T m11, T m12, T m20, T m21, T m22)
    {
        M[0][0] = m00; M[0][1] = m01; M[0][2] = m02;
        M[1][0] = m10; M[1][1] = m11; M[1][2] = m12;
        M[2][0] = m20; M[2][1] = m21; M[2][2] = m22;
    }
    static Matrix3 identity() { return Matrix3(); }
    void setIdentity()
    {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                M[r][c] = r == c ? T(1) : T(0);
    }

    Vector3<T> row(int r) const { return Vector3<T>(M[r][0], M[r][1], M[r][2]); }
    void setRow(int r, const Vector3<T>& v) { M[r][0] = v.x; M[r][1] = v.y; M[r][2] = v.z; }
    Vector3<T> column(int c) const { return Vector3<T>(M[0][c], M[1][c], M[2][c]); }

    // Treats v as a column vector, each result component being a row's dot product with v. In (a *
    // b) * v, b therefore acts first.
    Vector3<T> operator*(const Vector3<T>& v) const
    {
        return Vector3<T>(M[0][0] * v.x + M[0][1] * v.y + M[0][2] * v.z,
                          M[1][0] * v.x + M[1][1] * v.y + M[1][2] * v.z,
                          M[2][0] * v.x + M[2][1] * v.y + M[2][2] * v.z);
    }
    Matrix3 operator*(const Matrix3& b) const
    {
        // The product is built in a separate matrix, so the operands keep their values while they
        // are read, even in m = m * m.
        Matrix3 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.M[i][j] = M[i][0] * b.M[0][j] + M[i][1] * b.M[1][j] + M[i][2] * b.M[2][j];
        return r;
    }
    // For a pure rotation the transpose is also the inverse, which is how HRTFEffect undoes the
    // listener's rotation.
    Matrix3 transposed() const
    {
        return Matrix3(M[0][0], M[1][0], M[2][0], M[0][1], M[1][1], M[2][1], M[0][2], M[1][2], M[2][2]);
    }
    bool operator==(const Matrix3& b) const
    {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (M[i][j] != b.M[i][j])
                    return false;
        return true;
    }
    bool operator!=(const Matrix3& b) const { return !(*this == b); }
};

// Unit quaternion, w the scalar part.
template <typename T> struct Quat
{
    T x, y, z, w;

    // The default is the identity rotation, which leaves vectors unchanged.
    Quat() : x(0), y(0), z(0), w(1) {}
    Quat(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}

    // Hamilton product, not commutative: rotating by a * b applies b first and then a.
    Quat operator*(const Quat& b) const
    {
        return Quat(w * b.x + x * b.w + y * b.z - z * b.y, w * b.y - x * b.z + y * b.w + z * b.x,
                    w * b.z + x * b.y - y * b.x + z * b.w, w * b.w - x * b.x - y * b.y - z * b.z);
    }
    // Equals the inverse only at unit length, since no division by the squared length takes place.
    Quat conjugate() const { return Quat(-x, -y, -z, w); }
    // Rotates v by this (unit) quaternion: q v q*.
    Vector3<T> rotate(const Vector3<T>& v) const
    {
        // v travels as a quaternion with w = 0. With s = sqrt(0.5), the quaternion (0, s, 0, s)
        // turns (0, 0, 1) into (1, 0, 0), a quarter turn about y. A non-unit quaternion would also
        // scale v by its squared length.
        const Quat p = *this * Quat(v.x, v.y, v.z, T(0)) * conjugate();
        return Vector3<T>(p.x, p.y, p.z);
    }
    // Rotation matrix of this (unit) quaternion; its columns are the rotated axes.
    Matrix3<T> toMatrix() const
    {
        // The pairwise products are shared by the nine entries. For (0, s, 0, s) with s =
        // sqrt(0.5), the third column comes out as (1, 0, 0), agreeing with rotate().
        const T xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z;
        const T wx = w * x, wy = w * y, wz = w * z;
        return Matrix3<T>(T(1) - T(2) * (yy + zz), T(2) * (xy - wz), T(2) * (xz + wy), T(2) * (xy + wz),
                          T(1) - T(2) * (xx + zz), T(2) * (yz - wx), T(2) * (xz - wy), T(2) * (yz + wx),
                          T(1) - T(2) * (xx + yy));
    }
};

// Rigid transform that rotates first and translates second; the default pose maps each point to
// itself.
template <typename T> struct Pose
{
    Quat<T> Rotation;
    Vector3<T> Translation;

    Pose() {}
    Pose(const Quat<T>& r, const Vector3<T>& t) : Rotation(r), Translation(t) {}
    // Maps a point from the pose's local frame to the parent frame.
    Vector3<T> transform(const Vector3<T>& v) const { return Rotation.rotate(v) + Translation; }
};

typedef Vector3<float> Vector3f;
typedef Vector3<double> Vector3d;
typedef Matrix3<float> Matrix3f;
typedef Quat<float> Quatf;
typedef Pose<float> Posef;
} // namespace KYR

#endif
