#version 450
// Places the UI's vertices (in points) on the screen and turns their sRGB, straight-alpha
// colours into linear, premultiplied ones.

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;

layout(push_constant) uniform Screen {
    vec2 scale;
    vec2 translate;
} screen;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_colour;

vec3 linear_from_srgb(vec3 c) {
    bvec3 low = lessThanEqual(c, vec3(0.04045));
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, vec3(low));
}

void main() {
    out_uv = uv;
    out_colour = vec4(linear_from_srgb(colour.rgb) * colour.a, colour.a);
    gl_Position = vec4(position * screen.scale + screen.translate, 0.0, 1.0);
}
