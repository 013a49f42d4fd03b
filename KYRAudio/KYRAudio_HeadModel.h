// The head model shared by every source of an engine context: a head and torso ("snowman") of
// which only the head radius reaches the output.
#ifndef KYRAUDIO_HEADMODEL_H
#define KYRAUDIO_HEADMODEL_H

// Head and torso model. Only headRadius (metres) reaches the output: interaural delay, input
// history length and near field.
struct SnowmanConfig
{
    float headRadius;
    float torsoRadius;
    float neckHeight;
    float alphaMin;
    float thetaMin;
    float torsoReflection;
};

#endif
