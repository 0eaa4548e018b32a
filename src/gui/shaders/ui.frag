#version 450
// Textures hold premultiplied colours, sampled as sRGB so the result is linear; the target is
// sRGB, so the hardware encodes what is written here.

layout(set = 0, binding = 0) uniform sampler2D image;

layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;

layout(location = 0) out vec4 out_colour;

void main() {
    out_colour = colour * texture(image, uv);
}
