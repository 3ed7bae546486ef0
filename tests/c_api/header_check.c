/* Compiled once per public header, which is included first (-include). */
typedef int zp_header_check;
