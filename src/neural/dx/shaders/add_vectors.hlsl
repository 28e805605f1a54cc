// add_vectors_shader (512 threads): C[i] = act(A[i mod a_size] + B[i mod
// b_size]) for i < c_size, act ReLU, tanh or none. With fp16 each 32-bit
// word holds two halves, added in float and packed again.

RWStructuredBuffer<uint> A : register(u0);
RWStructuredBuffer<uint> B : register(u1);
RWStructuredBuffer<uint> C : register(u2);

cbuffer AddVectorConsts : register(b0) {
  uint a_size;
  uint b_size;
  uint c_size;
  uint relu;
  uint act_tanh;
  uint fp16;
};

float Activate(float v) {
  if (relu && !(v > 0)) return 0;
  if (act_tanh) return tanh(v);
  return v;
}

[numthreads(512, 1, 1)]
void add_vectors_shader(uint3 id : SV_DispatchThreadID) {
  uint i = id.x;
  if (i >= c_size) return;
  uint a = A[i % a_size];
  uint b = B[i % b_size];
  if (fp16) {
    float lo = Activate(f16tof32(a & 0xffff) + f16tof32(b & 0xffff));
    float hi = Activate(f16tof32(a >> 16) + f16tof32(b >> 16));
    C[i] = f32tof16(lo) | (f32tof16(hi) << 16);
  } else {
    C[i] = asuint(Activate(asfloat(a) + asfloat(b)));
  }
}
